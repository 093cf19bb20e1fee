// kesh_reorganize against what can go wrong around it: a header that
// misstates the record count, bucket depths and directory runs damaged
// after they were checked, and a file whose name or working directory
// changed after the open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "native/bucket.h"
#include "native/header.h"
#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::NativeRecords;
using kesh_test::Records;
using kesh_test::ReadFile;
using kesh_test::U32At;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

using kesh::native::kBOffBits;
using kesh::native::kOffRecordCount;

kesh::native::Header HeaderOf(const std::vector<char> &bytes) {
  kesh::native::Header h;
  kesh::native::DecodeHeader(bytes.data(), &h);
  return h;
}

Records Make(const std::string &path, int count, const std::string &tag, int block_size = 0) {
  Records r;
  kesh_db db = kesh_open(path.c_str(), block_size, KESH_OPEN_NEW, 0644, nullptr);
  EXPECT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  for (int i = 0; i < count; ++i) {
    std::string k = tag + std::to_string(i), v = tag + std::string(i % 50, 'v');
    EXPECT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_INSERT), 0);
    r[k] = v;
  }
  kesh_close(db);
  return r;
}

void PutU32(int fd, uint64_t at, uint32_t v) {
  ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(at)), 4);
}

// Writes value at offset of a closed file, with its journal emptied (the
// whole ring zeroed), so that no replay at the next open mends the value.
void DamageClosed(const std::string &path, uint64_t offset, uint32_t value) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const kesh::native::Header h = HeaderOf(ReadFile(path));
  std::vector<char> zeros(h.journal_bytes(), 0);
  ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(h.Bytes(h.journal))),
            static_cast<ssize_t>(zeros.size()));
  PutU32(fd, offset, value);
  ::close(fd);
}

ino_t InodeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

size_t EntriesIn(const std::string &dir) {
  size_t n = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// The new file is sized from the records the buckets hold: a count that
// says more (or less) makes the same file as the true one, and the new
// header counts what was copied.
TEST(Reorganize, SizesTheNewFileFromTheRecordsThere) {
  kesh_test::TempDir dir;
  const std::string sound = dir.File("sound.kesh"), bad = dir.File("bad.kesh");
  const Records records = Make(sound, 20, "key");
  ASSERT_TRUE(std::filesystem::copy_file(sound, dir.File("pristine")));
  kesh_db db = kesh_open(sound.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
  kesh_close(db);
  const uint64_t want = SizeOf(sound);

  for (uint32_t count : {0u, 1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    std::filesystem::remove(bad);
    ASSERT_TRUE(std::filesystem::copy_file(dir.File("pristine"), bad));
    ASSERT_NO_FATAL_FAILURE(DamageClosed(bad, kOffRecordCount, count));
    db = kesh_open(bad.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
    kesh_close(db);
    EXPECT_EQ(SizeOf(bad), want);
    EXPECT_EQ(U32At(ReadFile(bad), kOffRecordCount), 20u);
    EXPECT_EQ(NativeRecords(bad), records);
  }
}

// A file filled by stores alone is copied into no more bytes than it has:
// its buckets, made by splits, are about three quarters full, and the
// copy's must be as full. The counts are those just past a doubling of the
// copy's bucket count (where the copy's buckets were about two thirds
// full, and the copy grew), and one far from it.
TEST(Reorganize, ACopyOfAFileFilledByStoresIsNoLarger) {
  kesh_test::TempDir dir;
  for (int count : {5000, 50000, 100000}) {
    SCOPED_TRACE(count);
    const std::string path = dir.File("db" + std::to_string(count));
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    Records records;
    char key[17];
    for (int i = 0; i < count; ++i) {
      std::snprintf(key, sizeof key, "%016d", i * 7919);
      const std::string content = "content of " + std::to_string(i) + std::string(100, 'c');
      records[key] = content.substr(0, 100);
      ASSERT_EQ(kesh_store(db, D(key), D(records[key]), KESH_STORE_INSERT), 0);
    }
    kesh_close(db);
    const uint64_t stored = SizeOf(path);
    db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
    kesh_close(db);
    EXPECT_LE(SizeOf(path), stored);
    EXPECT_EQ(NativeRecords(path), records);
  }
}

// A bucket's depth and the directory's runs are read again where they
// steer the copy, not trusted from the check made when the bucket was
// first loaded: here they are changed under the open handle (as a stray
// write through damage elsewhere would), after a store checked them. Each
// used to make the copy skip buckets and report success.
TEST(Reorganize, RefusesDepthsAndRunsDamagedAfterTheyWereChecked) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("d.kesh");
  const Records records = Make(path, 3000, "key", 512);
  const std::vector<char> bytes = ReadFile(path);
  const kesh::native::Header h = HeaderOf(bytes);
  const uint64_t dirpos = h.dir_entries_offset();
  const uint32_t entries = h.dir_entries(), dir_bits = h.dir_bits;
  auto entry = [&](uint32_t i) { return U32At(bytes, dirpos + 4ull * i); };
  auto bucket = [&](uint32_t i) { return h.Bytes(entry(i)); };
  // Two neighbouring runs of one length c >= 1 (two buckets that split
  // from one), [f, f + c) and [f + c, f + 2c).
  uint32_t f = entries, c = 0;
  for (uint32_t first = 0; first < entries && f == entries;) {
    uint32_t len = 1;
    while (first + len < entries && entry(first + len) == entry(first)) ++len;
    uint32_t next = first + len, len2 = 1;
    while (next + len2 < entries && entry(next + len2) == entry(next)) ++len2;
    if (next < entries && len2 == len && first % (2 * len) == 0) f = first, c = len;
    first = next;
  }
  ASSERT_LT(f, entries) << "the fixture needs two buddy buckets";
  ASSERT_GE(dir_bits, 2u);

  struct Case {
    const char *name;
    std::function<void(int fd)> damage;
  };
  const Case cases[] = {
      {"depth one past the directory's",
       [&](int fd) { PutU32(fd, bucket(f) + kBOffBits, dir_bits + 1); }},
      {"depth of bytes written over the bucket",
       [&](int fd) { PutU32(fd, bucket(f) + kBOffBits, 0x43434343u + dir_bits); }},
      {"a run's entries name the bucket of the run before",
       [&](int fd) {
         for (uint32_t i = f + c; i < f + 2 * c; ++i) PutU32(fd, dirpos + 4ull * i, entry(f));
       }},
      {"the last entry of a run names the next run's bucket",
       [&](int fd) { PutU32(fd, dirpos + 4ull * (f + c - 1), entry(f + c)); }},
  };
  for (const Case &c_ : cases) {
    SCOPED_TRACE(c_.name);
    const std::string copy = dir.File("copy.kesh");
    std::filesystem::remove(copy);
    ASSERT_TRUE(std::filesystem::copy_file(path, copy));
    kesh_db db = kesh_open(copy.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    // Stores into every bucket: each is loaded and checked.
    for (const auto &[k, v] : records) ASSERT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_REPLACE), 0);
    const ino_t before = InodeOf(copy);
    int fd = ::open(copy.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    c_.damage(fd);
    ::close(fd);
    EXPECT_EQ(kesh_reorganize(db), -1);
    EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    EXPECT_EQ(InodeOf(copy), before) << "the damaged file was replaced";
    kesh_close(db);
    EXPECT_EQ(EntriesIn(dir.path()), 2u) << "a temporary file was left";
  }
}

// The rename reaches the file the handle opened, in the directory it was
// opened in, or nothing: it is refused once the name leads elsewhere.
TEST(Reorganize, ReplacesOnlyTheFileItOpened) {
  kesh_test::TempDir dir;
  const std::string a = dir.File("a"), b = dir.File("b");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  char *cwd = ::getcwd(nullptr, 0);
  struct Restore {
    char *at;
    ~Restore() {
      if (at != nullptr && ::chdir(at) != 0) std::abort();
      std::free(at);
    }
  } restore{cwd};

  struct Case {
    const char *name;
    // Done between the open (of "db" in a, as the working directory) and
    // the reorganize.
    std::function<void()> meanwhile;
    bool replaces;           // whether a/db is to be the reorganized file
    const char *untouched;   // a file that must keep its bytes, or null
  };
  const Records others = Make(b + "/db", 50, "other");
  const std::vector<char> other_bytes = ReadFile(b + "/db");
  const Case cases[] = {
      {"the working directory changed to one with a database of that name",
       [&] { ASSERT_EQ(::chdir(b.c_str()), 0); }, true, "b/db"},
      {"renamed, and another database made under the name",
       [&] {
         ASSERT_EQ(::rename((a + "/db").c_str(), (a + "/moved").c_str()), 0);
         ASSERT_TRUE(std::filesystem::copy_file(b + "/db", a + "/db"));
       },
       false, "a/db"},
      {"renamed, nothing under the name",
       [&] { ASSERT_EQ(::rename((a + "/db").c_str(), (a + "/moved").c_str()), 0); }, false,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(a + "/db");
    std::filesystem::remove(a + "/moved");
    ASSERT_EQ(::chdir(a.c_str()), 0);
    const Records mine = Make("db", 300, "mine");
    kesh_db db = kesh_open("db", 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(kesh_delete(db, D("mine" + std::to_string(i))), 0);
    const ino_t opened = InodeOf(a + "/db");
    ASSERT_NO_FATAL_FAILURE(c.meanwhile());
    const std::vector<char> kept = c.untouched ? ReadFile(dir.File(c.untouched)) : std::vector<char>();

    int r = kesh_reorganize(db);
    if (c.replaces) {
      EXPECT_EQ(r, 0) << kesh_strerror(kesh_errno);
      EXPECT_NE(InodeOf(a + "/db"), opened);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(kesh_errno, KESH_ERR_MOVED) << kesh_strerror(kesh_errno);
      EXPECT_EQ(InodeOf(a + "/moved"), opened);
    }
    if (c.untouched) {
      EXPECT_EQ(ReadFile(dir.File(c.untouched)), kept) << c.untouched << " was changed";
    }
    EXPECT_EQ(ReadFile(b + "/db"), other_bytes);
    // The handle goes on either way, with every record it had.
    EXPECT_EQ(kesh_store(db, D("after"), D("reorganize"), KESH_STORE_REPLACE), 0)
        << kesh_strerror(kesh_errno);
    Records want;
    for (const auto &[k, v] : mine)
      if (std::stoi(k.substr(4)) % 2 == 1) want[k] = v;
    want["after"] = "reorganize";
    EXPECT_EQ(kesh_test::WalkRecords(db), want);
    kesh_close(db);
    EXPECT_EQ(NativeRecords(c.replaces ? a + "/db" : a + "/moved"), want);
    EXPECT_EQ(EntriesIn(a), c.untouched && !c.replaces ? 2u : 1u) << "a temporary file was left";
  }
  EXPECT_EQ(NativeRecords(b + "/db"), others);
  EXPECT_STREQ(kesh_strerror(KESH_ERR_MOVED), "Database file was renamed or replaced since it was opened");
}

}  // namespace
