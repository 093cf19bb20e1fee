// keshimport end to end: fixtures in the two-file form are written by
// Perl's SDBM_File (a black box) or by classicprobe, converted by the
// keshimport program of the build directory, and every record is read back
// through the native interface. The texts and exit statuses are covered by
// tests/transcripts/keshimport.t.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <kesh/dbm.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "support/native_records.h"

namespace {

using kesh_test::Records;

// Absolute, since commands run in the test's own directory.
std::string BuildDir() {
  const char *dir = std::getenv("KESH_BUILD_DIR");
  char *full = ::realpath(dir ? dir : ".", nullptr);
  std::string out = full ? full : ".";
  std::free(full);
  return out;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs COMMAND through the shell in DIR; returns its standard output and
// sets *status to its exit status.
std::string Shell(const std::string &dir, const std::string &command, int *status) {
  std::string full = "cd '" + dir + "' && " + command;
  FILE *pipe = ::popen(full.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int raw = ::pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string Escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[8];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Compares record sets, naming the first few differences rather than
// printing thousands of records.
void ExpectSameRecords(const Records &got, const Records &want) {
  EXPECT_EQ(got.size(), want.size());
  int shown = 0;
  for (const auto &[key, content] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "missing key \"" << Escaped(key) << "\"";
    } else if (it->second != content) {
      ADD_FAILURE() << "key \"" << Escaped(key) << "\": content \"" << Escaped(it->second)
                    << "\", expected \"" << Escaped(content) << "\"";
    } else {
      continue;
    }
    if (++shown == 5) break;
  }
  for (const auto &[key, content] : got) {
    if (shown >= 5) break;
    if (want.count(key) == 0) {
      ADD_FAILURE() << "unexpected key \"" << Escaped(key) << "\"";
      shown++;
    }
  }
}

class KeshimportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keshimport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    int status;
    Shell("/", "rm -rf '" + dir_ + "'", &status);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // Writes RECORDS into the two-file database NAME through Perl. The
  // records travel in a file of length-prefixed byte strings, so any byte
  // value goes through unchanged.
  void PerlWrite(const std::string &name, const Records &records) {
    std::string blob;
    auto put = [&blob](const std::string &s) {
      uint32_t n = static_cast<uint32_t>(s.size());
      for (int i = 0; i < 4; i++) blob.push_back(static_cast<char>(n >> (8 * i)));
      blob += s;
    };
    for (const auto &[key, content] : records) {
      put(key);
      put(content);
    }
    std::ofstream(Path("records.bin"), std::ios::binary) << blob;
    int status;
    Shell(dir_,
        "perl -MSDBM_File -MFcntl -e 'open(F, \"<:raw\", \"records.bin\") or die; "
        "local $/; my $d = <F>; tie(%h, \"SDBM_File\", $ARGV[0], O_RDWR|O_CREAT, 0666) or die; "
        "while (length $d) { my ($k, $v); ($k, $v, $d) = unpack(\"V/a V/a a*\", $d); "
        "$h{$k} = $v; }' " + name,
        &status);
    ASSERT_EQ(status, 0);
  }

  std::string Import(const std::string &args, int *status) {
    // Found through PATH, so that it names itself "keshimport".
    return Shell(dir_, "PATH='" + BuildDir() + "':$PATH keshimport " + args + " 2>&1", status);
  }

  // Every record of the native database NAME, read by a walk, with each
  // content fetched by its key.
  Records NativeRecords(const std::string &name) { return kesh_test::NativeRecords(Path(name)); }

  std::string dir_;
};

// Records of every shape the two-file form holds: keys and contents
// without a terminating NUL, with NULs inside, high bytes, the empty key,
// the empty content, a pair at the form's 1008-byte limit, and enough
// records to spread over many pages.
Records VariedRecords() {
  Records r;
  r[""] = "the empty key";
  r["empty content"] = "";
  r["no terminator"] = "plain";
  r[std::string("nul\0inside", 10)] = std::string("a\0b\0", 4);
  r["\x80\xff\xfe"] = "\x01\x02\x03";
  r["big"] = std::string(1008 - 3, 'B');
  for (int i = 0; i < 3000; i++) {
    std::string key = "key" + std::to_string(i);
    key.push_back('\0');
    r[key] = std::string(static_cast<size_t>(i % 90), static_cast<char>('a' + i % 26));
  }
  return r;
}

TEST_F(KeshimportTest, CopiesEveryRecordAndLeavesTheDbmFilesAlone) {
  const Records records = VariedRecords();
  PerlWrite("src", records);
  const std::string pag = ReadFile(Path("src.pag"));
  const std::string dir = ReadFile(Path("src.dir"));

  int status;
  std::string out = Import("-q src dst", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  ExpectSameRecords(NativeRecords("dst"), records);
  EXPECT_TRUE(ReadFile(Path("src.pag")) == pag) << "src.pag changed";
  EXPECT_TRUE(ReadFile(Path("src.dir")) == dir) << "src.dir changed";
}

TEST_F(KeshimportTest, AnExistingNativeDatabaseKeepsWhatItHolds) {
  PerlWrite("src", {{"shared", "from dbm"}, {"new", "from dbm too"}});
  kesh_db db = kesh_open(Path("dst").c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  char shared[] = "shared", old[] = "native", own[] = "own";
  ASSERT_EQ(kesh_store(db, datum{shared, 6}, datum{old, 6}, KESH_STORE_REPLACE), 0);
  ASSERT_EQ(kesh_store(db, datum{own, 3}, datum{own, 3}, KESH_STORE_REPLACE), 0);
  kesh_close(db);

  int status;
  std::string out = Import("src dst", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "keshimport: Converting src.pag and src.dir to dst.\n"
            "keshimport: 1 items not inserted into dst.\n"
            "keshimport: 1 items inserted into dst.\n");
  Records want = {{"shared", "native"}, {"own", "own"}, {"new", "from dbm too"}};
  ExpectSameRecords(NativeRecords("dst"), want);
}

TEST_F(KeshimportTest, BlockSizeReachesANewDatabase) {
  PerlWrite("src", {{"k", "v"}});
  struct Case {
    const char *args;
    const char *native;
    int block_size;
  } cases[] = {
      {"-b512 src a", "a", 512},
      {"-b 512 src b", "b", 512},
      {"src c -b 1024", "c", 1024},         // options after operands still count
      {"-b abc src d", "d", 4096},          // no digits: 0, the library's default
      {"-b 512 -b 2048 src e", "e", 2048},  // the later value wins
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    int status;
    Import(std::string("-q ") + c.args, &status);
    ASSERT_EQ(status, 0);
    kesh_db db = kesh_open(Path(c.native).c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    EXPECT_EQ(kesh_view_header(db)->block_size, c.block_size);
    kesh_close(db);
  }
}

// A damaged two-file database is converted as far as it can be read:
// every record that a fetch still finds goes in with its exact content,
// the records of pages after the damage included, and nothing else. The
// converter says in one line that the copy is not whole and exits with
// status 1, under -q too; the source files are left as they were.
TEST_F(KeshimportTest, ADamagedSourceIsCopiedAsFarAsItCanBeReadAndSaysSo) {
  Records records;
  for (int i = 0; i < 2000; i++) records["k" + std::to_string(i)] = std::string(40, 'c');
  struct Case {
    const char *name;
    const char *damage;  // a shell command run on NAME.pag and NAME.dir
  } cases[] = {
      {"garbage",
       "perl -e 'srand(7); print chr(int(rand(256))) for 1 .. 1024' | "
       "dd of=garbage.pag bs=1024 seek=1 conv=notrunc"},
      {"ones", "printf '\\377\\377\\377\\377' | dd of=ones.pag bs=1 seek=2048 conv=notrunc"},
      {"odd", "printf '\\003' | dd of=odd.pag bs=1 seek=1024 conv=notrunc"},
      {"torn", "truncate -s 1500 torn.pag"},
      {"nodir", "truncate -s 0 nodir.dir"},
      {"shortdir", "truncate -s 2 shortdir.dir"},
      {"fulldir", "head -c 4096 /dev/zero | tr '\\0' '\\377' > fulldir.dir"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PerlWrite(c.name, records);
    int status;
    Shell(dir_, std::string(c.damage) + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    const std::string pag = ReadFile(Path(std::string(c.name) + ".pag"));
    const std::string dir = ReadFile(Path(std::string(c.name) + ".dir"));
    const std::string native = std::string(c.name) + ".kesh";
    std::string out = Import(std::string("-q ") + c.name + " " + native, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "keshimport: " + std::string(c.name) + ".pag and " + c.name +
                       ".dir could not be read whole: some records were not copied.\n");
    // What can still be read, asked of the damaged source itself.
    Records readable;
    ASSERT_EQ(dbminit(Path(c.name).c_str()), 0);
    for (const auto &[key, content] : records) {
      datum got = fetch(datum{const_cast<char *>(key.data()), static_cast<int>(key.size())});
      if (got.dptr != nullptr) readable[key] = std::string(got.dptr, got.dsize);
    }
    ASSERT_EQ(dbmclose(), 0);
    EXPECT_LT(readable.size(), records.size());
    ExpectSameRecords(NativeRecords(native), readable);
    EXPECT_TRUE(ReadFile(Path(std::string(c.name) + ".pag")) == pag) << ".pag changed";
    EXPECT_TRUE(ReadFile(Path(std::string(c.name) + ".dir")) == dir) << ".dir changed";
  }
}

// A native file that cannot grow (a file-size limit stands in for a full
// disk) refuses the records that no longer fit: they count as not
// inserted, the copy runs to the end, and what went in is intact. A second
// run once there is room completes the conversion.
TEST_F(KeshimportTest, ARunOutOfSpaceLosesNothingAndCanBeRepeated) {
  Records records;
  for (int i = 0; i < 20000; i++) records["key" + std::to_string(i)] = std::string(200, 'x');
  PerlWrite("src", records);

  int status;
  // SIGXFSZ ignored, so a write past the limit fails with EFBIG instead of
  // ending the process; the limit is in 512-byte blocks (512 KiB).
  std::string out = Shell(dir_,
                          "PATH='" + BuildDir() +
                              "':$PATH; trap '' XFSZ; ulimit -f 1024; keshimport src dst 2>&1",
                          &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(" items not inserted into dst.\n"), std::string::npos) << out;
  Records partial = NativeRecords("dst");
  EXPECT_LT(partial.size(), records.size());
  for (const auto &[key, content] : partial) {
    auto it = records.find(key);
    ASSERT_TRUE(it != records.end() && it->second == content) << Escaped(key);
  }

  Import("-q src dst", &status);
  EXPECT_EQ(status, 0);
  ExpectSameRecords(NativeRecords("dst"), records);
}

TEST_F(KeshimportTest, ConvertsWhatClassicprobeStored) {
  int status;
  Shell(dir_,
      "printf 's\\nalpha\\none\\ns\\nbeta\\ntwo\\ns\\nalpha\\nuno\\nd\\nbeta\\ns\\ngamma\\n\\n' | " +
          BuildDir() + "/classicprobe typed > /dev/null",
      &status);
  ASSERT_EQ(status, 0);
  Import("-q typed", &status);
  ASSERT_EQ(status, 0);
  Records want = {{std::string("alpha\0", 6), std::string("uno\0", 4)},
                  {std::string("gamma\0", 6), std::string("\0", 1)}};
  ExpectSameRecords(NativeRecords("typed"), want);
}

}  // namespace
