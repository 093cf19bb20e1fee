// kesh_reorganize against what can go wrong around it: a file whose name
// or working directory changed after the open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::NativeRecords;
using kesh_test::Records;
using kesh_test::ReadFile;
using kesh_test::U32At;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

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

ino_t InodeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t EntriesIn(const std::string &dir) {
  size_t n = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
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
