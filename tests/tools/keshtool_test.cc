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

#include <algorithm>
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


// Names in DIR that a load or an import leaves only while it runs.
std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d))
    if (std::strncmp(e->d_name, ".keshtool-", 10) == 0) out.push_back(e->d_name);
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
  // Header fields (docs/format.md): places and lengths in units.
  std::string clean = ReadFile(Path("clean.kesh"));
  const uint64_t unit = uint64_t{1} << U32At(clean, 12);
  const uint64_t journal = unit * U32At(clean, 36), slot = unit * U32At(clean, 40);
  PutU32At(&clean, journal, 0);
  PutU32At(&clean, journal + slot, 0);

  const uint64_t dir_entries = unit * U32At(clean, 16) + 4;  // after the extent word
  const uint32_t next_block = U32At(clean, 64), records_now = U32At(clean, 68);
  const uint32_t bucket_elems = U32At(clean, 28);
  const uint32_t bucket0 = U32At(clean, dir_entries);
  uint32_t bucket1 = 0;
  for (uint32_t i = 1; i < (1u << U32At(clean, 20)) && bucket1 == 0; ++i)
    if (U32At(clean, dir_entries + 4 * i) != bucket0) bucket1 = U32At(clean, dir_entries + 4 * i);
  ASSERT_NE(bucket1, 0u) << "the fixture needs two buckets";
  uint32_t first_bin = 0;  // the header's head of the first bin in use
  for (uint32_t k = 1; k < 64 && first_bin == 0; ++k) first_bin = U32At(clean, 128 + 4 * k) ? k : 0;
  ASSERT_GT(first_bin, 0u) << "the fixture needs a free extent in a bin";
  std::vector<uint64_t> rows;  // offsets of used rows of bucket 0
  for (uint32_t i = 0; i < bucket_elems; ++i)
    if (U32At(clean, unit * bucket0 + 16 + 8 * i) != 0xFFFFFFFFu)
      rows.push_back(unit * bucket0 + 16 + 8 * i);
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
      {"record count", 68, records_now + 1, 1, "record count"},
      {"bucket count", unit * bucket0 + 8, U32At(clean, unit * bucket0 + 8) - 1, 1, "rows used"},
      {"row hash", rows[0], U32At(clean, rows[0]) ^ 1, 1, "stored hash does not match the key"},
      {"two rows, one record", rows[0] + 4, U32At(clean, rows[1] + 4), 1, "named by two rows"},
      {"free extent over a bucket", 128 + 4 * first_bin, bucket0, 1,
       "bad.kesh: free extent is not free (at byte " + std::to_string(unit * bucket0) + ")\n"},
      {"bucket tag", unit * bucket1 + 12, 0, 1, "tag or length wrong"},
      // Refused by the open itself: the place is still told.
      {"next block", 64, next_block + 100000, 1,
       "bad.kesh: next block past the end of the file (at byte 64)\n"
       "bad.kesh: 1 problem found; the file does not open\n"},
      {"directory run", dir_entries, bucket1, 1,
       "bad.kesh: bucket named by two directory runs (at byte "},
      {"directory entry", dir_entries + 4, 3, 1,
       "bad.kesh: directory entry outside the used file (at byte " +
           std::to_string(dir_entries + 4) + ")\n"},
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
  EXPECT_NE(r.err.find("In use by another process"), std::string::npos) << r.err;
  kesh_close(writer);
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// A child running the tool in DIR with its standard input the read end of
// a pipe (in_), and the signals in ignored set to SIG_IGN, as a shell's
// nohup or a parent that ignores SIGPIPE leaves them.
struct Child {
  pid_t pid = -1;
  int in = -1;  // the write end of its standard input

  // Waits for the child; its raw wait status.
  int Wait() {
    if (in >= 0) ::close(in);
    in = -1;
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    return raw;
  }
  // False, rather than SIGPIPE for the test, when the child has gone.
  bool Send(const std::string &bytes) {
    void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
    const bool sent = ::write(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::signal(SIGPIPE, was);
    return sent;
  }
};

Child StartTool(const std::string &dir, const std::vector<std::string> &args,
                const std::vector<int> &ignored = {}) {
  const std::string tool = ToolPath();
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  std::vector<char *> argv = {const_cast<char *>("keshtool")};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  c.in = in[1];
  return c;
}

// The forms in which load and import take their input, for the tests that
// hold for both.
struct Filler {
  const char *command;
  std::string (*format)(const Records &);  // the whole input
  std::string start;                       // an input's first record
  std::string rest;                        // and the rest of it: a second record
};

std::string AsDump(const Records &records) {
  std::string out = "kesh-dump 1\n";
  for (const auto &[k, v] : records) out += k + "\t" + v + "\n";
  return out + "kesh-dump end " + std::to_string(records.size()) + "\n";
}

std::string AsText(const Records &records) {
  std::string out;
  for (const auto &[k, v] : records) out += k + "\t" + v + "\n";
  return out;
}

const Filler kFillers[] = {
    {"load", AsDump, "kesh-dump 1\na\tb\n", "c\td\nkesh-dump end 2\n"},
    {"import", AsText, "a\tb\n", "c\td\n"},
};

// A load or import that runs out of room (a file-size limit standing in
// for a full disk) or is interrupted leaves the target as it was and no
// temporary. A signal that was ignored when it started stays ignored (the
// command then finishes); the others remove the temporary and end it.
TEST_F(KeshtoolTest, LoadAndImportThatFailMidwayLeaveNothingBehind) {
  Records big;
  for (int i = 0; i < 4000; ++i) big["key" + std::to_string(i)] = std::string(200, 'x');
  const Records held = {{"old", "content"}};
  for (const Filler &f : kFillers) {
    SCOPED_TRACE(f.command);
    const std::string command = f.command;
    WriteFile(Path("big.input"), f.format(big));
    Store(Path("db.kesh"), held);

    // 800 blocks: 400 KiB where the shell counts 512-byte blocks, room for
    // a new file (a quarter of it the shared area) and a part of the input.
    Result r = Tool("(trap '' XFSZ; ulimit -f 800; $T " + command +
                    " --replace db.kesh < big.input)");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("db.kesh: not " + command + "ed, left as it was: line "),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": the record could not be stored: File size limit exceeded\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
    EXPECT_TRUE(Temporaries(dir_.path()).empty());

    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(sig);
      // Interrupted while it waits for more input.
      Child child = StartTool(dir_.path(), {command, "--replace", "db.kesh"});
      ASSERT_TRUE(child.Send(f.start));
      for (int i = 0; i < 500 && Temporaries(dir_.path()).empty(); ++i) ::usleep(10000);
      EXPECT_FALSE(Temporaries(dir_.path()).empty()) << "no temporary was made";
      ::kill(child.pid, sig);
      const int raw = child.Wait();
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << raw;
      EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
      EXPECT_TRUE(Temporaries(dir_.path()).empty());
    }

    // Under nohup a hangup does nothing: the work goes on to its end.
    Child child = StartTool(dir_.path(), {command, "--replace", "db.kesh"}, {SIGHUP});
    ASSERT_TRUE(child.Send(f.start));
    for (int i = 0; i < 500 && Temporaries(dir_.path()).empty(); ++i) ::usleep(10000);
    ::kill(child.pid, SIGHUP);
    ::usleep(50000);
    ASSERT_TRUE(child.Send(f.rest));
    const int raw = child.Wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    EXPECT_EQ(NativeRecords(Path("db.kesh")), (Records{{"a", "b"}, {"c", "d"}}));
  }
}

// Load and import commit in batches of 10,000 records: an input of
// several batches arrives whole, and a key repeated after the first
// batches were committed (the first line of a later batch, and one inside
// it) still refuses the whole input and leaves the target as it was.
TEST_F(KeshtoolTest, LoadAndImportAcrossBatchesAreAllOrNothing) {
  Records many;
  for (int i = 0; i < 25000; ++i) many["key" + std::to_string(i)] = "content " + std::to_string(i);
  const Records held = {{"old", "content"}};
  for (const Filler &f : kFillers) {
    SCOPED_TRACE(f.command);
    const std::string command = f.command;
    WriteFile(Path("many.input"), f.format(many));
    Store(Path("db.kesh"), held);
    Result r = Tool("$T " + command + " --replace db.kesh < many.input");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(NativeRecords(Path("db.kesh")), many);

    for (size_t line : {size_t{10001}, size_t{20500}}) {
      SCOPED_TRACE(line);
      std::string input = f.format(many);
      // The input's lines in order: repeat the first record's key at `line`
      // (counting the dump's first line, when there is one).
      const size_t first = command == "load" ? 1 : 0;
      size_t at = 0;
      for (size_t n = 0; n + 1 < line + first; ++n) at = input.find('\n', at) + 1;
      const size_t end = input.find('\n', at);
      const std::string key = many.begin()->first;
      input.replace(at, input.find('\t', at) - at, key);
      ASSERT_LT(input.find('\t', at), end);
      WriteFile(Path("twice.input"), input);
      Store(Path("db.kesh"), held);
      r = Tool("$T " + command + " --replace db.kesh < twice.input");
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("the key of this line was on an earlier line too"), std::string::npos)
          << r.err;
      EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
      EXPECT_TRUE(Temporaries(dir_.path()).empty());
    }
  }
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
  // The key is built in steps: GCC 12 warns wrongly (-Wrestrict) of "k" + to_string(i).
  for (int i = 0; i < 2000; ++i) {
    std::string key = "k";
    records[key.append(std::to_string(i))] = std::string(i % 300, 'c');
  }
  records[std::string(5000, 'K')] = "longest key";
  records["longest content"] = std::string(70000, 'C');
  // Stored after it (the records go in key order), so that its extent is
  // not the file's last, whose freeing would lower next block instead.
  records["z"] = "after";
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

// A file just made by stores has no free space to give back, and the
// compact layout may take more room: a compact file larger than it was
// given is told, with the bytes that grew; one that is not is told nothing
// more.
TEST_F(KeshtoolTest, CompactSaysWhyWhenTheFileGrew) {
  for (int n : {1000, 50000}) {
    SCOPED_TRACE(n);
    Records records;
    for (int i = 0; i < n; ++i) records["key" + std::to_string(i)] = "value " + std::to_string(i);
    Store(Path("db.kesh"), records);
    struct stat st;
    ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
    const long long before = st.st_size;
    Result r = Tool("$T compact db.kesh");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::stat(Path("db.kesh").c_str(), &st), 0);
    const long long after = st.st_size;
    const std::string report = "db.kesh: " + std::to_string(before) + " bytes before, " +
                               std::to_string(after) + " after, " + std::to_string(n) +
                               " records\n";
    if (after <= before) {
      EXPECT_EQ(r.out, report);
    } else {
      EXPECT_EQ(r.out.rfind(report + "db.kesh: " + std::to_string(after - before) +
                                " bytes larger: the compact layout leaves room to grow in every "
                                "bucket (",
                            0),
                0u)
          << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    EXPECT_EQ(NativeRecords(Path("db.kesh")), records);
  }
}

// ---------------------------------------------------------------- output that fails

// Every command that writes, with the files it needs made by setup: the
// walks, the reports, the help and the version.
struct Writer {
  const char *command;  // after "$T"
  const char *input;    // a file for standard input, or null
};
const Writer kWriters[] = {
    {"stat db.kesh", nullptr},
    {"stat --json db.kesh", nullptr},
    {"check db.kesh", nullptr},
    {"compact db.kesh", nullptr},
    {"dump db.kesh", nullptr},
    {"load --replace copy.kesh", "copy.dump"},
    {"get db.kesh key7", nullptr},
    {"get --raw db.kesh key7", nullptr},
    {"list db.kesh", nullptr},
    {"list -c db.kesh", nullptr},
    {"count db.kesh", nullptr},
    {"export db.kesh", nullptr},
    {"import --replace copy.kesh", "copy.tsv"},
    {"--help", nullptr},
    {"--version", nullptr},
    {"get --help", nullptr},
    {"compact --version", nullptr},
};

class KeshtoolOutputTest : public KeshtoolTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3000; ++i) records_["key" + std::to_string(i)] = std::string(300, 'c');
    Store(Path("db.kesh"), records_);
    ASSERT_EQ(Tool("$T dump db.kesh >copy.dump && $T export db.kesh >copy.tsv").status, 0);
  }
  Records records_;
};

// A report that cannot be written (standard output on a full device) is a
// failed command: exit status 1 and a message, even when the work itself
// was done. set and remove print nothing, so nothing of theirs fails.
TEST_F(KeshtoolOutputTest, AReportThatCannotBeWrittenFailsTheCommand) {
  for (const Writer &w : kWriters) {
    SCOPED_TRACE(w.command);
    std::string command = std::string("$T ") + w.command + " >/dev/full";
    if (w.input != nullptr) command += std::string(" <") + w.input;
    Result r = Tool(command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, ToolPath() + ": standard output: No space left on device\n");
  }
  for (const char *quiet : {"set db.kesh new content", "remove db.kesh new"}) {
    SCOPED_TRACE(quiet);
    Result r = Tool(std::string("$T ") + quiet + " >/dev/full");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(NativeRecords(Path("db.kesh")), records_);
  EXPECT_EQ(NativeRecords(Path("copy.kesh")), records_);
}

// Standard output a pipe whose reader has gone: with SIGPIPE ignored the
// failed write is exit status 1 and a message; without, SIGPIPE ends the
// command, as it ends any program of a pipeline. Never exit status 0.
TEST_F(KeshtoolOutputTest, AClosedPipeFailsTheCommand) {
  const std::string tool = ToolPath();
  for (const Writer &w : kWriters) {
    for (bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(w.command) + (ignored ? ", SIGPIPE ignored" : ""));
      std::vector<std::string> args;
      std::istringstream words(w.command);
      for (std::string word; words >> word;) args.push_back(word);
      std::vector<char *> argv = {const_cast<char *>("keshtool")};
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      ::close(out[0]);  // the reader is gone before the command starts
      const std::string err_file = Path(".stderr");
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::dup2(out[1], 1);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        const std::string input = w.input != nullptr ? Path(w.input) : "/dev/null";
        int in = ::open(input.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
      }
      ::close(out[1]);
      int raw = 0;
      ASSERT_EQ(::waitpid(child, &raw, 0), child);
      const std::string err = ReadFile(err_file);
      if (ignored) {
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw << err;
        EXPECT_EQ(err, "keshtool: standard output: Broken pipe\n");
      } else {
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGPIPE) << raw << err;
      }
    }
  }
  EXPECT_EQ(NativeRecords(Path("db.kesh")), records_);
}

// ---------------------------------------------------------------- export and import

// Bytes that the text form keeps as UTF-8 and bytes it must escape: each
// kind of well-formed character, and each way UTF-8 can be malformed.
const char *const kKeptAsText[] = {"\xc2\xa0", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac",
                                   "\xed\x9f\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
const char *const kEscapedBytes[] = {
    "\xc2\x85",          // a C1 control (NEL)
    "\xc0\xaf",          // an overlong form of '/'
    "\xe0\x80\xaf",      // another
    "\xed\xa0\x80",      // a surrogate
    "\xf4\x90\x80\x80",  // past U+10FFFF
    "\xe2\x82",          // cut short
    "\x80",              // a continuation byte alone
    "\xff",
};

TEST_F(KeshtoolTest, ExportAndImportRoundTripRandomBinaryRecords) {
  Records records = RandomRecords(13, 3000, 40, 300);
  for (const char *t : kKeptAsText) records[std::string("text ") + t] = t;
  for (const char *b : kEscapedBytes) records[std::string("bytes ") + b] = b;
  // A character across the point where a large content is cut into parts.
  records["long"] = std::string((1 << 16) - 1, 'a') + "\xc3\xa9" + std::string(70000, 'b');
  Store(Path("src.kesh"), records);

  Result text = Tool("$T export src.kesh");
  ASSERT_EQ(text.status, 0) << text.err;
  Result r = Tool("$T export src.kesh | $T import dst.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dst.kesh: " + std::to_string(records.size()) + " records imported\n");
  EXPECT_EQ(NativeRecords(Path("dst.kesh")), records);
  EXPECT_EQ(Tool("$T check dst.kesh").status, 0);

  // One record a line, one tab in each, no control byte; UTF-8 text as it
  // is, malformed UTF-8 escaped.
  std::istringstream lines(text.out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
    for (unsigned char c : line) ASSERT_TRUE(c == '\t' || (c >= 0x20 && c != 0x7f)) << line;
  }
  EXPECT_EQ(count, records.size());
  for (const char *t : kKeptAsText)
    EXPECT_NE(text.out.find(std::string("text ") + t + "\t" + t + "\n"), std::string::npos) << t;
  for (const char *b : kEscapedBytes)
    EXPECT_EQ(text.out.find(std::string("bytes ") + b), std::string::npos) << "kept raw";
  EXPECT_NE(text.out.find(std::string(100, 'a') + "\xc3\xa9" + "bbb"), std::string::npos);

  // list -c writes the same text; import takes it with another block size.
  EXPECT_EQ(Tool("$T list -c src.kesh").out, text.out);
  r = Tool("$T export src.kesh | $T import -b 512 small.kesh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NativeRecords(Path("small.kesh")), records);
}

// Malformed text stores nothing: the target keeps what it held, a missing
// target stays missing, and no temporary is left.
TEST_F(KeshtoolTest, ImportRefusesMalformedLinesWithTheirNumber) {
  const Records before = {{"old", "content"}};
  Store(Path("db.kesh"), before);
  const std::string head = "first\tline\n";
  struct Case {
    const char *name;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"second tab", head + "a\tb\tc\n", "line 2, column 4: a second tab"},
      {"no tab", head + "just text\n", "line 2: no tab between key and content"},
      {"no tab on a last line", head + "just text", "line 2: no tab between key and content"},
      {"empty line", head + "\nx\ty\n", "line 2: an empty line"},
      {"unknown escape", head + "a\\q\tb\n", "line 2, column 3: unknown escape"},
      {"short hex", head + "a\t\\x4g\n", "line 2, column 6: \\x must be followed"},
      {"backslash at the end", head + "a\tb\\\n", "line 2, column 4: a backslash at the end"},
      {"raw control byte", head + "a\tb\x01\n",
       "line 2, column 4: byte 0x01 must be written \\x01"},
      {"raw delete", head + "a\x7f\tb\n", "line 2, column 2: byte 0x7f"},
      {"carriage return", head + "a\tb\r\n", "line 2, column 4: a carriage return"},
      {"key twice", head + "first\tagain\n", "line 2: the key of this line was on an earlier"},
      {"a dump", "kesh-dump 1\nkesh-dump end 0\n", "line 1: this is a kesh dump"},
      {"key too long", std::string((1 << 20) + 1, 'k') + "\tv\n",
       "line 1, column 1048577: key longer than 1048576 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.tsv"), c.input);
    for (const char *target : {"db.kesh", "fresh.kesh"}) {
      Result r = Tool(std::string("$T import --replace ") + target + " < in.tsv");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind(ToolPath() + ": standard input: " + c.message, 0), 0u) << r.err;
      EXPECT_NE(r.err.find(std::string("; ") + target + " is unchanged\n"), std::string::npos);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(NativeRecords(Path("db.kesh")), before);
    EXPECT_NE(::access(Path("fresh.kesh").c_str(), F_OK), 0) << "a refused import made the target";
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }
  // Standard input that cannot be read at all (a directory), for load too.
  for (const char *command : {"import", "load"}) {
    SCOPED_TRACE(command);
    Result r = Tool(std::string("$T ") + command + " fresh.kesh < .");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ToolPath() + ": standard input: line 1: cannot be read: Is a directory; "
                                  "fresh.kesh is unchanged\n");
    EXPECT_NE(::access(Path("fresh.kesh").c_str(), F_OK), 0);
  }
}

// ---------------------------------------------------------------- one record

// Every byte value as \xHH: the escapes of an argument, written
// independently of the tool's own writer.
std::string HexEscaped(const std::string &bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
  return out;
}

// Binary keys and contents given both ways (escaped arguments, raw files)
// reach the same records, and get gives back exactly what set stored.
TEST_F(KeshtoolTest, GetSetAndRemoveTakeAnyBytes) {
  const Records records = RandomRecords(17, 40, 30, 200);
  Records want;
  int i = 0;
  for (const auto &[k, v] : records) {
    if (k.size() > 2000 || v.size() > 4000) continue;  // kept to what an argument holds
    SCOPED_TRACE(i);
    const bool by_file = ++i % 2 == 0;
    std::string set;
    if (by_file) {
      WriteFile(Path("key.bin"), k);
      WriteFile(Path("content.bin"), v);
      set = "$T set -K key.bin -C content.bin db.kesh";
    } else {
      set = "$T set db.kesh -- '" + HexEscaped(k) + "' '" + HexEscaped(v) + "'";
    }
    Result r = Tool(set);
    ASSERT_EQ(r.status, 0) << r.err;
    want[k] = v;
    // Read back the other way.
    WriteFile(Path("key.bin"), k);
    r = Tool(by_file ? "$T get -r db.kesh -- '" + HexEscaped(k) + "'"
                     : "$T get -r -K key.bin db.kesh");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, v);
  }
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(NativeRecords(Path("db.kesh")), want);

  // get without -r: one line, which as an argument gives the bytes back.
  const std::string key = want.rbegin()->first;
  WriteFile(Path("key.bin"), key);
  Result shown = Tool("$T get -K key.bin db.kesh");
  ASSERT_EQ(shown.status, 0);
  ASSERT_EQ(shown.out.back(), '\n');
  EXPECT_EQ(shown.out.find('\n'), shown.out.size() - 1);
  shown.out.pop_back();
  WriteFile(Path("shown.txt"), shown.out);
  ASSERT_EQ(Tool("$T set -K key.bin db.kesh -- \"$(cat shown.txt)\"").status, 0);
  EXPECT_EQ(NativeRecords(Path("db.kesh")), want);

  // remove by a key file; the content from standard input.
  ASSERT_EQ(Tool("$T remove -K key.bin db.kesh").status, 0);
  want.erase(key);
  EXPECT_EQ(NativeRecords(Path("db.kesh")), want);
  EXPECT_EQ(Tool("$T remove -K key.bin db.kesh").status, 1);
  ASSERT_EQ(Tool("$T set -K key.bin -C - db.kesh < content.bin").status, 0);
  want[key] = ReadFile(Path("content.bin"));
  EXPECT_EQ(NativeRecords(Path("db.kesh")), want);

  // A content larger than the format holds, read from an endless input,
  // is refused without filling the memory, and nothing is stored.
  Result r = Tool("$T set -C - db.kesh huge < /dev/zero");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard input: longer than the longest content"), std::string::npos)
      << r.err;
  EXPECT_EQ(NativeRecords(Path("db.kesh")), want);
}

// A change refused by the file system (a file-size limit here) is exit
// status 1 with the cause, and what was stored stays.
TEST_F(KeshtoolTest, ASetThatCannotBeStoredSaysWhy) {
  Records held;
  for (int i = 0; i < 200; ++i) held["key" + std::to_string(i)] = std::string(100, 'h');
  Store(Path("db.kesh"), held);
  WriteFile(Path("big.bin"), std::string(4 << 20, 'b'));
  Result r = Tool("(trap '' XFSZ; ulimit -f 1000; $T set -C big.bin db.kesh big)");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ToolPath() + ": db.kesh: not stored: File size limit exceeded\n");
  EXPECT_EQ(NativeRecords(Path("db.kesh")), held);
}

// ---------------------------------------------------------------- help and version

// Each command's --help and -h: its forms first, every option it takes,
// on standard output; --version names the library. The manual page has
// every command and every option that the help names.
TEST_F(KeshtoolTest, EveryCommandHasHelpVersionAndItsManualEntry) {
  const char *source = std::getenv("KESH_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string man = ReadFile(std::string(source) + "/docs/man/keshtool.1");
  ASSERT_FALSE(man.empty());
  const std::string version = std::string("keshtool, part of ") + kesh_version + "\n";

  Result all = Tool("$T --help");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(Tool("$T -h").out, all.out);
  EXPECT_EQ(Tool("$T --version").out, version);
  const char *commands[] = {"get",   "set",  "remove", "list",    "count",   "export", "import",
                            "check", "stat", "dump",   "load",    "compact", "salvage", "copy"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    const std::string c = command;
    Result help = Tool("$T " + c + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: " + ToolPath() + " " + c + " ", 0), 0u) << help.out;
    EXPECT_EQ(Tool("$T " + c + " -h").out, help.out);
    EXPECT_EQ(Tool("$T " + c + " --version").out, version);
    EXPECT_NE(all.out.find("\n  " + c + " "), std::string::npos) << "not in keshtool --help";
    EXPECT_NE(man.find(".B keshtool " + c), std::string::npos) << "not in the synopsis";
    // Every long option of the help, in the manual as roff writes it.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(", --");
      if (at == std::string::npos) continue;
      std::string option = line.substr(at + 4);
      option = option.substr(0, option.find_first_of(" =\t"));
      std::string roff = "\\-\\-";
      for (char ch : option) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(man.find(roff), std::string::npos) << "--" << option;
    }
    // A usage error of the command shows its forms, on standard error.
    Result wrong = Tool("$T " + c + " --no-such-option");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("usage: " + ToolPath() + " " + c + " "), std::string::npos);
  }
}

// copy beside a reader and beside a writer that holds the source open: the
// online copy is welcome beside both and makes the whole database; the
// copy with -b, which holds the source's writer lock, refuses beside a
// writer and leaves nothing behind.
TEST_F(KeshtoolTest, CopyBesideAReaderAndAWriter) {
  const Records records = RandomRecords(11, 3000, 40, 200);
  Store(Path("src.kesh"), records);
  {
    kesh_db reader = kesh_open(Path("src.kesh").c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);
    Result r = Tool("$T copy src.kesh copy.kesh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copy.kesh: 3000 records copied\n");
    kesh_close(reader);
  }
  EXPECT_EQ(NativeRecords(Path("copy.kesh")), records);
  kesh_db writer = kesh_open(Path("src.kesh").c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  Result online = Tool("$T copy src.kesh online.kesh");
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.out, "online.kesh: 3000 records copied\n");
  Result busy = Tool("$T copy -b 1024 src.kesh other.kesh");
  EXPECT_EQ(busy.status, 2) << busy.err;
  EXPECT_NE(busy.err.find("src.kesh"), std::string::npos) << busy.err;
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
  kesh_close(writer);
  EXPECT_EQ(NativeRecords(Path("online.kesh")), records);
  struct stat st;
  EXPECT_NE(::stat(Path("other.kesh").c_str(), &st), 0);
}

}  // namespace
