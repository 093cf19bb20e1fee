#include "twofile/data_extents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/temp_dir.h"
#include "twofile/page.h"

namespace kesh::twofile {
namespace {

class DataExtentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.File("pag").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  void WritePage(uint64_t page) {
    char bytes[kPageSize] = {1};
    ASSERT_EQ(::pwrite(fd_, bytes, kPageSize, static_cast<off_t>(page * kPageSize)),
              static_cast<ssize_t>(kPageSize));
    written_.insert(page);
  }
  // Every page the walk's steps land on, from `from` to the end.
  std::set<uint64_t> Walk(DataExtents *extents, uint64_t from = 0) {
    std::set<uint64_t> visited;
    for (uint64_t p = extents->Next(from); p != UINT64_MAX; p = extents->Next(p + 1)) {
      visited.insert(p);
      if (visited.size() > 100000) break;  // a walk that never ends
    }
    return visited;
  }
  // True when the file system keeps holes: the file takes far less space
  // than its size. Without holes every page counts as data, and only the
  // first half of each check holds.
  bool Sparse() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_blocks * 512 < st.st_size / 4;
  }
  // Each page visited lies in a file system block that holds a written page.
  void ExpectOnlyDataVisited(const std::set<uint64_t> &visited) {
    if (!Sparse()) return;
    std::set<uint64_t> blocks;
    for (uint64_t p : written_) blocks.insert(p / 4);
    for (uint64_t p : visited) {
      if (blocks.count(p / 4) == 0) {
        ADD_FAILURE() << "page " << p << " is a hole";
        return;
      }
    }
  }

  kesh_test::TempDir dir_;
  int fd_ = -1;
  std::set<uint64_t> written_;
};

// Hundreds of small extents close together (more than the ring holds
// inside one read-ahead window), then one a terabyte away: a walk visits
// every page written and, where the file system keeps holes, no hole.
TEST_F(DataExtentsTest, AWalkVisitsEveryDataPageAndSkipsTheHoles) {
  for (uint64_t p = 0; p < 8192; p += 12) WritePage(p);
  WritePage(uint64_t{1} << 30);
  DataExtents extents;
  extents.Reset(fd_);
  std::set<uint64_t> visited = Walk(&extents);
  for (uint64_t p : written_) EXPECT_EQ(visited.count(p), 1u) << "page " << p << " missed";
  ExpectOnlyDataVisited(visited);
  EXPECT_LT(visited.size(), 8 * written_.size());
  // From the middle, and then from behind where it was.
  visited = Walk(&extents, 5000);
  EXPECT_EQ(visited.count(5004), 1u);
  EXPECT_EQ(visited.count(uint64_t{1} << 30), 1u);
  EXPECT_EQ(visited.count(4992), 0u);
  visited = Walk(&extents, 12);
  EXPECT_EQ(visited.count(12), 1u);
}

// Pages written while a walk is under way, in a hole it has already
// found ahead and past the end it has already found: the walk meets both.
TEST_F(DataExtentsTest, PagesWrittenDuringAWalkAreMet) {
  for (uint64_t p = 0; p < 400; p += 40) WritePage(p);
  DataExtents extents;
  extents.Reset(fd_);
  // Extents are whole file system blocks (4 pages here): pages 1 to 3
  // share page 0's.
  EXPECT_EQ(extents.Next(0), 0u);
  EXPECT_EQ(extents.Next(4), 40u);
  WritePage(100);
  extents.Wrote(100);
  EXPECT_EQ(Walk(&extents, 41).count(100), 1u) << "the page written in a hole";
  EXPECT_EQ(extents.Next(361), UINT64_MAX);
  WritePage(5000);
  extents.Wrote(5000);
  // (The rest of page 360's block is data now that the file goes on.)
  EXPECT_EQ(extents.Next(364), 5000u) << "the page written past the end";
}

// A file cut inside its last page: that page counts, so that the walk
// meets its damage.
TEST_F(DataExtentsTest, APartialLastPageIsData) {
  WritePage(0);
  WritePage(7);
  ASSERT_EQ(::ftruncate(fd_, 7 * kPageSize + 100), 0);
  DataExtents extents;
  extents.Reset(fd_);
  std::set<uint64_t> visited = Walk(&extents);
  EXPECT_EQ(visited.count(7), 1u);
  EXPECT_EQ(visited.count(8), 0u);
}

}  // namespace
}  // namespace kesh::twofile
