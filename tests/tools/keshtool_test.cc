// keshtool end to end: the program of the build directory is run on files
// made and read back through the library. Usage texts and exact messages
// are in tests/transcripts/keshtool.t.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::NativeRecords;
using kesh_test::Records;

std::string ToolPath() {
  const char *dir = std::getenv("KESH_BUILD_DIR");
  char *full = ::realpath(dir ? dir : ".", nullptr);
  std::string out = std::string(full ? full : ".") + "/keshtool";
  std::free(full);
  return out;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t U32At(const std::string &b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void PutU32At(std::string *b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

struct Result {
  int status;
  std::string out, err;
};

// Runs a shell command line in DIR (the tool is "$T"); standard error is
// captured through a file beside it.
Result RunIn(const std::string &dir, const std::string &command) {
  const std::string err_file = dir + "/.stderr";
  std::string full = "cd '" + dir + "' && T='" + ToolPath() + "' && { " + command + " ; } 2>'" +
                     err_file + "'";
  FILE *pipe = ::popen(full.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Result r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = ReadFile(err_file);
  ::unlink(err_file.c_str());
  return r;
}

void Store(const std::string &path, const Records &records, int block_size = 0) {
  kesh_db db = kesh_open(path.c_str(), block_size, KESH_OPEN_NEW, 0644, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  for (const auto &[k, v] : records) {
    datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
    datum content = {const_cast<char *>(v.data()), static_cast<int>(v.size())};
    ASSERT_EQ(kesh_store(db, key, content, KESH_STORE_INSERT), 0) << kesh_strerror(kesh_errno);
  }
  kesh_close(db);
}


// Names in DIR that a load leaves only while it runs.
std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d))
    if (std::strncmp(e->d_name, ".keshtool-load-", 15) == 0) out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

// Random binary records: every byte value, the bytes that frame a dump line
// (tab, line end, backslash), the empty key and content, a key shaped like
// the end line, and a few large keys and contents.
Records RandomRecords(unsigned seed, int count, size_t max_key, size_t max_content) {
  std::mt19937 rng(seed);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
  };
  Records r;
  r[""] = "the empty key";
  r["empty content"] = "";
  r["\t\n\\"] = "\\x41\t\n";
  r["kesh-dump end 0"] = "kesh-dump 1";
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  r[all] = all;
  r["large content"] = bytes(max_content * 20);
  r[bytes(max_key * 50)] = "large key";
  while (static_cast<int>(r.size()) < count)
    r[bytes(1 + rng() % max_key)] = bytes(rng() % (max_content + 1));
  return r;
}

class KeshtoolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir_.File(name); }
  Result Tool(const std::string &command) { return RunIn(dir_.path(), command); }

  kesh_test::TempDir dir_;
};

// ---------------------------------------------------------------- check

// A database with several buckets, a directory of several entries, and
// free extents in the bucket and header tables (deletes and splits), with
// its journal taken away so that no replay mends a damaged value.
TEST_F(KeshtoolTest, CheckFlagsEachKindOfDamageAndPassesTheCleanFile) {
  Records records;
  for (int i = 0; i < 3000; ++i) records["key" + std::to_string(i)] = std::string(i % 40, 'v');
  Store(Path("clean.kesh"), records, 512);
  {
    kesh_db db = kesh_open(Path("clean.kesh").c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 3000; i += 3) {
      std::string k = "key" + std::to_string(i);
      ASSERT_EQ(kesh_delete(db, datum{k.data(), static_cast<int>(k.size())}), 0);
    }
    kesh_close(db);
  }
  std::string clean = ReadFile(Path("clean.kesh"));
  const uint32_t journal = U32At(clean, 36), slot = U32At(clean, 40);
  PutU32At(&clean, journal, 0);
  PutU32At(&clean, journal + slot, 0);

  const uint32_t dir = U32At(clean, 12), next_block = U32At(clean, 32);
  const uint32_t records_now = U32At(clean, 44), bucket_size = U32At(clean, 24);
  const uint32_t bucket0 = U32At(clean, dir);
  uint32_t bucket1 = 0;
  for (uint32_t i = 1; i < U32At(clean, 16) / 4 && bucket1 == 0; ++i)
    if (U32At(clean, dir + 4 * i) != bucket0) bucket1 = U32At(clean, dir + 4 * i);
  ASSERT_NE(bucket1, 0u) << "the fixture needs two buckets";
  ASSERT_GT(U32At(clean, 52), 0u) << "the fixture needs a free extent in the header table";
  std::vector<uint32_t> rows;  // offsets of used rows of bucket 0
  for (uint32_t i = 0; i < (bucket_size - 64) / 8; ++i)
    if (U32At(clean, bucket0 + 64 + 8 * i) != 0xFFFFFFFFu) rows.push_back(bucket0 + 64 + 8 * i);
  ASSERT_GE(rows.size(), 2u);

  struct Case {
    const char *name;
    uint64_t offset;  // where a u32 is changed; none for "clean"
    uint32_t value;
    int status;
    std::string shows;
  };
  const Case cases[] = {
      {"clean", 0, 0, 0, ""},
      {"record count", 44, records_now + 1, 1, "record count"},
      {"bucket count", bucket0 + 56, U32At(clean, bucket0 + 56) - 1, 1, "rows used"},
      {"row hash", rows[0], U32At(clean, rows[0]) ^ 1, 1, "stored hash does not match the key"},
      {"two rows, one record", rows[0] + 4, U32At(clean, rows[1] + 4), 1, "overlaps record"},
      {"free extent over a bucket", 64 + 4, bucket0, 1, "overlaps"},
      {"bucket tag", bucket1 + 60, 0, 1, "does not point at a bucket"},
      // Refused by the open itself: the place is still told.
      {"next block", 32, next_block + 100000, 1,
       "bad.kesh: next block past the end of the file (at byte 32)\n"
       "bad.kesh: 1 problem found; the file does not open\n"},
      {"directory run", dir, bucket1, 1,
       "bad.kesh: bucket named by two directory runs (at byte "},
      {"directory entry", dir + 4, 3, 1,
       "bad.kesh: directory entry outside the used file (at byte " + std::to_string(dir + 4) + ")\n"},
      {"magic", 0, 0x12345678, 2, "Not a kesh database"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = clean;
    if (std::string(c.name) != "clean") PutU32At(&bad, c.offset, c.value);
    WriteFile(Path("bad.kesh"), bad);
    Result r = Tool("$T check bad.kesh");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Findings go to standard output, a file that cannot be checked to
    // standard error.
    const std::string &shown = c.status == 2 ? r.err : r.out;
    if (std::string(c.name) == "clean")
      EXPECT_EQ(r.out, "bad.kesh: clean, " + std::to_string(records_now) + " records\n") << r.err;
    else
      EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
    if (c.status == 1 && !r.out.empty()) {
      EXPECT_NE(r.out.find("problem"), std::string::npos) << "no summary line:\n" << r.out;
    }
    EXPECT_EQ(ReadFile(Path("bad.kesh")), bad) << "check changed the file";
  }
  EXPECT_EQ(Tool("$T check missing.kesh").status, 2);
}

// ---------------------------------------------------------------- dump and load

TEST_F(KeshtoolTest, DumpAndLoadRoundTripRandomBinaryRecords) {
  const Records records = RandomRecords(7, 3000, 40, 300);
  Store(Path("src.kesh"), records);
  Result r = Tool("$T dump src.kesh | $T load dst.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dst.kesh: " + std::to_string(records.size()) + " records loaded\n");
  EXPECT_EQ(NativeRecords(Path("dst.kesh")), records);
  EXPECT_EQ(Tool("$T check dst.kesh").status, 0);

  // Every line is printable ASCII framed by one tab, whatever the bytes.
  Result dump = Tool("$T dump src.kesh");
  ASSERT_EQ(dump.status, 0) << dump.err;
  for (unsigned char c : dump.out)
    ASSERT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(c);
  EXPECT_EQ(dump.out.rfind("kesh-dump 1\n", 0), 0u);
  const std::string end = "kesh-dump end " + std::to_string(records.size()) + "\n";
  EXPECT_EQ(dump.out.substr(dump.out.size() - end.size()), end);

  // Through a compressor and back, and with another block size.
  r = Tool("$T dump src.kesh | gzip | gzip -d | $T load -b 512 small.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NativeRecords(Path("small.kesh")), records);
}

TEST_F(KeshtoolTest, DumpReadsTheTwoFileForm) {
  // Pairs within the two-file form's page limit.
  const Records records = RandomRecords(11, 800, 12, 20);
  DBM *db = dbm_open(Path("old").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  for (const auto &[k, v] : records) {
    datum key = {const_cast<char *>(k.data()), static_cast<int>(k.size())};
    datum content = {const_cast<char *>(v.data()), static_cast<int>(v.size())};
    ASSERT_EQ(dbm_store(db, key, content, DBM_INSERT), 0) << k.size() << "+" << v.size();
  }
  dbm_close(db);
  const std::string pag = ReadFile(Path("old.pag"));
  Result r = Tool("$T dump --twofile old | $T load new.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NativeRecords(Path("new.kesh")), records);
  EXPECT_TRUE(ReadFile(Path("old.pag")) == pag) << "dump changed old.pag";
  EXPECT_EQ(Tool("$T dump --twofile absent").status, 2);
}

// A malformed dump stores nothing: the target keeps what it held, a
// missing target stays missing, and no temporary is left.
TEST_F(KeshtoolTest, LoadRefusesMalformedLinesWithTheirNumber) {
  const Records before = {{"old", "content"}};
  Store(Path("db.kesh"), before);
  const std::string head = "kesh-dump 1\nfirst\tline\n";
  struct Case {
    const char *name;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"empty input", "", "line 1: not a kesh dump"},
      {"other header", "kesh-dump 2\nkesh-dump end 0\n", "line 1: not a kesh dump"},
      {"cut short", head, "line 3: the input ends before the end line"},
      {"cut inside a line", head + "a\tb", "line 3: the last line has no line end"},
      {"second tab", head + "a\tb\tc\nkesh-dump end 2\n", "line 3, column 4: a second tab"},
      {"unknown escape", head + "a\\q\tb\nkesh-dump end 2\n", "line 3, column 3: unknown escape"},
      {"short hex", head + "a\t\\x4g\nkesh-dump end 2\n", "line 3, column 6: \\x must be followed"},
      {"raw control byte", head + "a\tb\x01\nkesh-dump end 2\n",
       "line 3, column 4: byte 0x01 must be escaped as \\x01"},
      {"raw high byte", head + "\xff\tb\nkesh-dump end 2\n", "line 3, column 1: byte 0xff"},
      {"carriage return", head + "a\tb\r\nkesh-dump end 2\n", "line 3, column 4: byte 0x0d"},
      {"no tab", head + "just text\nkesh-dump end 2\n", "line 3: no tab between key and content"},
      {"blank line", head + "\nkesh-dump end 2\n", "line 3: no tab"},
      {"escaped end line", head + "kesh-dump end \\x31\n", "line 3: no tab"},
      {"key twice", head + "first\tagain\nkesh-dump end 2\n", "line 3: the key of this line"},
      {"end count", head + "kesh-dump end 5\n", "line 3: the end line counts 5 records but 1"},
      {"after the end", head + "kesh-dump end 1\nx\ty\n", "line 4: text after the end line"},
      {"key too long", "kesh-dump 1\n" + std::string((1 << 20) + 1, 'k') + "\tv\nkesh-dump end 1\n",
       "line 2, column 1048577: key longer than 1048576 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.dump"), c.input);
    for (const char *target : {"db.kesh", "fresh.kesh"}) {
      Result r = Tool(std::string("$T load --replace ") + target + " < in.dump");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(NativeRecords(Path("db.kesh")), before);
    EXPECT_NE(::access(Path("fresh.kesh").c_str(), F_OK), 0) << "a refused load made the target";
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }
}

TEST_F(KeshtoolTest, LoadReplacesOnlyWhenAskedAndKeepsModeAndLinks) {
  WriteFile(Path("one.dump"), "kesh-dump 1\nnew\tvalue\nkesh-dump end 1\n");
  const Records loaded = {{"new", "value"}};
  const Records held = {{"old", "content"}};

  // A database with records, or a file of other bytes, is not overwritten unasked.
  Store(Path("db.kesh"), held);
  WriteFile(Path("notes.txt"), "precious\n");
  for (const char *target : {"db.kesh", "notes.txt"}) {
    SCOPED_TRACE(target);
    const std::string bytes = ReadFile(Path(target));
    Result r = Tool(std::string("$T load ") + target + " < one.dump");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--replace"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(Path(target)), bytes);
  }
  // An empty database or an empty file may be loaded into.
  Store(Path("empty.kesh"), {});
  WriteFile(Path("zero"), "");
  for (const char *target : {"empty.kesh", "zero"}) {
    ASSERT_EQ(Tool(std::string("$T load ") + target + " < one.dump").status, 0);
    EXPECT_EQ(NativeRecords(Path(target)), loaded);
  }

  // --replace: the mode stays, and a link stays a link to the new file.
  ASSERT_EQ(::chmod(Path("db.kesh").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("db.kesh", Path("link.kesh").c_str()), 0);
  Result r = Tool("$T load --replace link.kesh < one.dump");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(Path("link.kesh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(NativeRecords(Path("db.kesh")), loaded);

  // A database a writer holds is refused before anything is read.
  kesh_db writer = kesh_open(Path("db.kesh").c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(writer, nullptr);
  r = Tool("$T load --replace db.kesh < one.dump");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  kesh_close(writer);
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// A load that runs out of room (a file-size limit standing in for a full
// disk) or is interrupted leaves the target as it was and no temporary.
TEST_F(KeshtoolTest, LoadThatFailsMidwayLeavesNothingBehind) {
  Records big;
  for (int i = 0; i < 4000; ++i) big["key" + std::to_string(i)] = std::string(200, 'x');
  Store(Path("big.kesh"), big);
  ASSERT_EQ(Tool("$T dump big.kesh > big.dump").status, 0);
  const Records held = {{"old", "content"}};
  Store(Path("db.kesh"), held);

  Result r = Tool("(trap '' XFSZ; ulimit -f 400; $T load --replace db.kesh < big.dump)");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File size limit exceeded"), std::string::npos) << r.err;
  EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
  EXPECT_TRUE(Temporaries(dir_.path()).empty());

  // Interrupted while it waits for more input.
  const std::string tool = ToolPath();
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::chdir(dir_.path().c_str());
    ::execl(tool.c_str(), "keshtool", "load", "--replace", "db.kesh", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  const char part[] = "kesh-dump 1\na\tb\n";
  ASSERT_EQ(::write(in[1], part, sizeof part - 1), static_cast<ssize_t>(sizeof part - 1));
  for (int i = 0; i < 500 && Temporaries(dir_.path()).empty(); ++i) ::usleep(10000);
  EXPECT_FALSE(Temporaries(dir_.path()).empty()) << "the load made no temporary";
  ::kill(child, SIGTERM);
  int raw;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ::close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
  EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// ---------------------------------------------------------------- stat and compact

uint64_t JsonNumber(const std::string &json, const std::string &name) {
  const std::string field = "\"" + name + "\": ";
  size_t at = json.find(field);
  EXPECT_NE(at, std::string::npos) << name << " missing from " << json;
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + field.size(), nullptr, 10);
}

TEST_F(KeshtoolTest, StatCountsRecordsPayloadAndFreeSpace) {
  Records records;
  uint64_t payload = 0;
  for (int i = 0; i < 2000; ++i) records["k" + std::to_string(i)] = std::string(i % 300, 'c');
  records[std::string(5000, 'K')] = "longest key";
  records["longest content"] = std::string(70000, 'C');
  for (const auto &[k, v] : records) payload += k.size() + v.size();
  Store(Path("db.kesh"), records);

  Result r = Tool("$T stat --json db.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
  EXPECT_EQ(JsonNumber(r.out, "records"), records.size());
  EXPECT_EQ(JsonNumber(r.out, "rows_used"), records.size());
  EXPECT_EQ(JsonNumber(r.out, "payload_bytes"), payload);
  EXPECT_EQ(JsonNumber(r.out, "largest_key"), 5000u);
  EXPECT_EQ(JsonNumber(r.out, "largest_content"), 70000u);
  EXPECT_EQ(JsonNumber(r.out, "file_bytes"), static_cast<uint64_t>(st.st_size));
  EXPECT_GT(JsonNumber(r.out, "buckets"), 1u);
  EXPECT_EQ(JsonNumber(r.out, "unreadable"), 0u);

  // Deleting the large content frees at least its bytes.
  const uint64_t free_before = JsonNumber(r.out, "free_bytes");
  kesh_db db = kesh_open(Path("db.kesh").c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  char key[] = "longest content";
  ASSERT_EQ(kesh_delete(db, datum{key, 15}), 0);
  kesh_close(db);
  r = Tool("$T stat --json db.kesh");
  EXPECT_GE(JsonNumber(r.out, "free_bytes"), free_before + 70000);
  EXPECT_EQ(JsonNumber(r.out, "largest_content"), 300u - 1);

  r = Tool("$T stat db.kesh");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("records          " + std::to_string(records.size() - 1) + "\n"),
            std::string::npos)
      << r.out;
}

TEST_F(KeshtoolTest, CompactShrinksTheFileAndKeepsEveryRecord) {
  Records records;
  for (int i = 0; i < 5000; ++i) records["key" + std::to_string(i)] = std::string(100, 'v');
  Store(Path("db.kesh"), records);
  kesh_db db = kesh_open(Path("db.kesh").c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 5000; ++i) {
    if (i % 10 == 0) continue;
    std::string k = "key" + std::to_string(i);
    ASSERT_EQ(kesh_delete(db, datum{k.data(), static_cast<int>(k.size())}), 0);
    records.erase(k);
  }
  kesh_close(db);
  struct stat st;
  ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
  const uint64_t before = static_cast<uint64_t>(st.st_size);

  Result r = Tool("$T compact db.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
  const uint64_t after = static_cast<uint64_t>(st.st_size);
  EXPECT_LT(after, before / 2);
  EXPECT_EQ(r.out, "db.kesh: " + std::to_string(before) + " bytes before, " +
                       std::to_string(after) + " after, 500 records\n");
  EXPECT_EQ(NativeRecords(Path("db.kesh")), records);
  // A missing file is not made.
  EXPECT_EQ(Tool("$T compact missing.kesh").status, 2);
  EXPECT_NE(::access(Path("missing.kesh").c_str(), F_OK), 0);
}

// A report that cannot be written (standard output on a full device) is a
// failed command: exit status 1 and a message, even when the work itself
// was done.
TEST_F(KeshtoolTest, AReportThatCannotBeWrittenFailsTheCommand) {
  Records records;
  for (int i = 0; i < 50; ++i) records["key" + std::to_string(i)] = "content";
  Store(Path("db.kesh"), records);
  const char *commands[] = {
      "$T stat db.kesh",
      "$T stat --json db.kesh",
      "$T check db.kesh",
      "$T compact db.kesh",
      "$T dump db.kesh",
      "$T dump db.kesh >copy.dump && $T load --replace copy.kesh <copy.dump",
  };
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    Result r = Tool(std::string(command) + " >/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, ToolPath() + ": standard output: No space left on device\n");
  }
  EXPECT_EQ(NativeRecords(Path("db.kesh")), records);
}

}  // namespace
