#include "twofile/split_map.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kesh::twofile {
namespace {

class SplitMapTest : public ::testing::Test {
 protected:
  // Opens a .dir holding `bytes` (the file may be longer, as a hole).
  void Open(const std::vector<uint8_t> &bytes, uint64_t size = 0) {
    ASSERT_TRUE(File::Open(dir_.File("t.dir"), O_RDWR | O_CREAT | O_TRUNC, 0644, &file_).ok());
    ASSERT_TRUE(file_.WriteAt(0, bytes.data(), bytes.size()).ok());
    if (size > bytes.size()) {
      ASSERT_TRUE(file_.Truncate(size).ok());
    }
    uint64_t real;
    ASSERT_TRUE(file_.Size(&real).ok());
    map_.Reset(&file_, real);
  }
  Location Find(uint64_t hash) {
    Location where;
    EXPECT_TRUE(map_.Find(hash, &where).ok());
    return where;
  }

  kesh_test::TempDir dir_;
  File file_;
  SplitMap map_;
};

TEST_F(SplitMapTest, LookupFollowsSetBits) {
  // Bits 0, 1, 2 set (byte 0x07): root split, both children split.
  Open({0x07});
  struct Case {
    uint64_t hash, page, node;
    int depth;
  } cases[] = {
      {0b00, 0, 3, 2}, {0b01, 1, 5, 2}, {0b10, 2, 4, 2}, {0b111, 3, 6, 2},
  };
  for (const Case &c : cases) {
    Location w = Find(c.hash);
    EXPECT_EQ(w.page, c.page) << c.hash;
    EXPECT_EQ(w.node, c.node) << c.hash;
    EXPECT_EQ(w.depth, c.depth) << c.hash;
  }
}

TEST_F(SplitMapTest, EmptyAndShortFilesReadAsClear) {
  Open({});
  EXPECT_EQ(Find(12345).depth, 0);
  EXPECT_EQ(Find(12345).page, 0u);
  // Bit 8 would be set in a second byte that the file does not have.
  Open({0x01});
  EXPECT_EQ(Find(0).depth, 1);
}

TEST_F(SplitMapTest, SetWritesTheWholeBlock) {
  Open({});
  ASSERT_TRUE(map_.Set(0).ok());
  ASSERT_TRUE(map_.Set(2).ok());
  EXPECT_EQ(map_.size(), kDirBlockSize);
  uint64_t size;
  ASSERT_TRUE(file_.Size(&size).ok());
  EXPECT_EQ(size, kDirBlockSize);
  uint8_t b;
  ASSERT_TRUE(file_.ReadAt(0, &b, 1, nullptr).ok());
  EXPECT_EQ(b, 0x05);
  // Bit 0 of the hash picks node 2 (set), bit 1 then picks the page.
  EXPECT_EQ(Find(0b01).page, 1u);
  EXPECT_EQ(Find(0b11).page, 3u);
  EXPECT_EQ(Find(0b10).page, 0u);
  // A bit in the third block leaves the second a hole.
  ASSERT_TRUE(map_.Set(3 * 8 * kDirBlockSize - 1).ok());
  EXPECT_EQ(map_.size(), 3 * kDirBlockSize);
}

TEST_F(SplitMapTest, BitsFromTwoToThe31AreNeverConsulted) {
  // The all-zero path split to depth 30 (nodes 2^i - 1), then node 2^31,
  // the depth-31 child reached by hash bit 30 = 1. A sparse 256 MiB file.
  uint64_t top = kBitLimit;
  Open({}, top / 8 + 1);
  for (int i = 0; i <= 30; i++) ASSERT_TRUE(map_.Set((uint64_t{1} << i) - 1).ok());
  uint8_t b = 0x01;
  ASSERT_TRUE(file_.WriteAt(top / 8, &b, 1).ok());
  Location w = Find(uint64_t{1} << 30);
  EXPECT_EQ(w.depth, 31);
  EXPECT_EQ(w.node, top);
  EXPECT_EQ(w.page, uint64_t{1} << 30);
  EXPECT_EQ(Find(0).depth, 31);
  // Node 2^31 - 1, the last one below the limit, still counts.
  ASSERT_TRUE(map_.Set(top - 1).ok());
  EXPECT_EQ(Find(0).depth, 32);
}

}  // namespace
}  // namespace kesh::twofile
