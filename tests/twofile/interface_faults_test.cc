// The ndbm-style entry points under failures that the file system
// produces. This test program links its own stand-in in place of the C
// library's function, so that the library's calls reach it; none of this
// is in the library:
//   ftruncate      fails with EIO at the Nth call once armed.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include <kesh/ndbm.h>

#include "support/temp_dir.h"
#include "twofile/twofile_db.h"

namespace {

// Truncations to let through before one fails; negative: none fails.
int truncations_before_failure = -1;

}  // namespace

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (truncations_before_failure == 0) {
    truncations_before_failure = -1;
    errno = EIO;
    return -1;
  }
  if (truncations_before_failure > 0) truncations_before_failure--;
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace {

using Records = std::map<std::string, std::string>;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

class InterfaceFaultsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { kesh::twofile::SetPageMappingForTesting(GetParam()); }
  void TearDown() override { kesh::twofile::SetPageMappingForTesting(true); }
  std::string Name() const { return dir_.File("db"); }
  kesh_test::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(ReadPaths, InterfaceFaultsTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Mapped" : "Pread"; });

// O_TRUNC empties both files, one after the other. An open that fails
// between them (or at the first) leaves a database that opens and reads
// without damage: each record either there with its content or gone.
TEST_P(InterfaceFaultsTest, ATruncatingOpenThatFailsPartWayLeavesASoundDatabase) {
  for (int fail_at : {0, 1}) {
    SCOPED_TRACE("truncation " + std::to_string(fail_at) + " fails");
    std::filesystem::remove(Name() + ".pag");
    std::filesystem::remove(Name() + ".dir");
    DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    Records stored;
    for (int i = 0; i < 400; i++) {
      std::string k = "key" + std::to_string(i);
      stored[k] = std::string(40, static_cast<char>('a' + i % 26));
      ASSERT_EQ(dbm_store(db, D(k), D(stored[k]), DBM_REPLACE), 0);
    }
    dbm_close(db);

    truncations_before_failure = fail_at;
    errno = 0;
    db = dbm_open(Name().c_str(), O_RDWR | O_TRUNC, 0);
    const int error = errno;
    truncations_before_failure = -1;
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error, EIO);
    if (db != nullptr) dbm_close(db);

    db = dbm_open(Name().c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    int kept = 0;
    for (const auto &[k, v] : stored) {
      datum got = dbm_fetch(db, D(k));
      if (got.dptr == nullptr) continue;
      EXPECT_EQ(std::string(got.dptr, got.dsize), v) << k;
      kept++;
    }
    EXPECT_EQ(dbm_error(db), 0) << "a lookup met damage";
    if (fail_at == 0) {
      EXPECT_EQ(kept, 400) << "nothing was emptied";
    }
    for (const auto &[k, v] : stored) ASSERT_EQ(dbm_store(db, D(k), D("new"), DBM_REPLACE), 0) << k;
    for (const auto &[k, v] : stored) {
      datum got = dbm_fetch(db, D(k));
      ASSERT_NE(got.dptr, nullptr) << k;
      EXPECT_EQ(std::string(got.dptr, got.dsize), "new");
    }
    dbm_close(db);

    db = dbm_open(Name().c_str(), O_RDWR | O_TRUNC, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dbm_firstkey(db).dptr, nullptr) << "a later truncating open empties it";
    dbm_close(db);
  }
}

}  // namespace
