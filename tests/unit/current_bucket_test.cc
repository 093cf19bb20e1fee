// The current bucket of the inspection view after _kesh_get_bucket: a
// selection that fails leaves no bucket current, so that the view never
// shows the bucket of an earlier selection as the one just asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "support/temp_dir.h"

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

constexpr uint32_t kBucketTag = 12;  // offset of a bucket's tag
constexpr uint64_t kUnit = 32;       // bytes a view's address counts

TEST(CurrentBucket, AFailedSelectionLeavesNoneCurrent) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("b.kesh");
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(kesh_store(db, D("key" + std::to_string(i)), D("value"), KESH_STORE_INSERT), 0);
  kesh_close(db);

  struct Case {
    const char *name;
    bool damage;  // the bucket asked for is damaged first
    int entry;    // -2: an entry of the damaged bucket
  };
  const Case cases[] = {
      {"entry past the directory", false, 1 << 20},
      {"negative entry", false, -1},
      {"a bucket whose tag is gone", true, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    const int entries = kesh_view_header(db)->dir_size / 4;
    const int *directory = kesh_view_directory(db);
    int other = 1;
    while (other < entries && directory[other] == directory[0]) ++other;
    ASSERT_LT(other, entries) << "the fixture needs two buckets";
    const int other_address = directory[other];

    ASSERT_EQ(_kesh_get_bucket(db, 0), 0);
    ASSERT_EQ(kesh_view_current_entry(db), 0);
    if (c.damage) {
      // Written under the handle, so that no check at the open sees it.
      int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      const uint32_t zero = 0;
      ASSERT_EQ(::pwrite(fd, &zero, 4, static_cast<off_t>(other_address * kUnit + kBucketTag)), 4);
      ::close(fd);
    }
    EXPECT_EQ(_kesh_get_bucket(db, c.entry == -2 ? other : c.entry), -1);
    EXPECT_EQ(kesh_errno, c.damage ? KESH_ERR_DAMAGED : KESH_ERR_BAD_ARG);
    EXPECT_EQ(kesh_view_current_entry(db), -1);
    EXPECT_EQ(kesh_view_current_bucket(db), nullptr);
    EXPECT_EQ(kesh_view_current_cache_row(db), nullptr);
    // A sound selection afterwards shows its own bucket.
    ASSERT_EQ(_kesh_get_bucket(db, 0), 0);
    EXPECT_EQ(kesh_view_current_entry(db), 0);
    ASSERT_NE(kesh_view_current_cache_row(db), nullptr);
    EXPECT_EQ(kesh_view_current_cache_row(db)->address, kesh_view_directory(db)[0]);
    kesh_close(db);
  }
}

}  // namespace
