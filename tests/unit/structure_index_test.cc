// The structure index: which extents meet a live structure, at the edges
// of each kind, and how a change's staged edits count before and after it
// is sealed.
#include <cstdint>

#include <gtest/gtest.h>

#include "native/structure_index.h"

namespace {

using kesh::native::StructureIndex;

// Places and lengths in units, as the index keeps them.
constexpr uint32_t kDataStart = 33280, kBucket = 512;

// A directory at 40000 (64 units), buckets at 41000 and 41512 (side by
// side, neither on a slot boundary) and 50000.
StructureIndex Fixture() {
  StructureIndex index;
  index.Reset(kDataStart, 70000, kBucket);
  EXPECT_TRUE(index.AddBucket(41000));
  EXPECT_TRUE(index.AddBucket(41512));
  EXPECT_TRUE(index.AddBucket(50000));
  index.SetDirectory(40000, 64);
  return index;
}

TEST(StructureIndex, ExtentsMeetStructuresExactlyAtTheirEdges) {
  const StructureIndex index = Fixture();
  struct Case {
    const char *name;
    uint64_t address, size;
    bool overlaps;
  } cases[] = {
      {"inside the journal", kDataStart - 8, 8, true},
      {"first unit of the data area", kDataStart, 8, false},
      {"ends where the directory starts", 39992, 8, false},
      {"last unit of the directory", 40063, 1, true},
      {"starts where the directory ends", 40064, 8, false},
      {"ends where a bucket starts", 40900, 100, false},
      {"first unit of a bucket", 40999, 2, true},
      {"between two buckets' slots, inside the first", 41511, 1, true},
      {"first unit of the second bucket", 41512, 1, true},
      {"starts where the second bucket ends", 42024, 64, false},
      {"spans a bucket whole", 49000, 2000, true},
      {"last unit of the last bucket", 50511, 1, true},
      {"past every bucket", 50512, 9488, false},
      {"past everything, beyond the table", 60512, 100000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.Overlaps(c.address, c.size), c.overlaps);
    // Asked again (the clean extent remembered must not hide a neighbour).
    EXPECT_EQ(index.Overlaps(c.address, c.size), c.overlaps);
  }
  EXPECT_FALSE(Fixture().AddBucket(41000 + 8)) << "a bucket over another was added";
}

// Within a change, what it adds counts at once and what it removes still
// counts (the committed state uses it); sealed, the edits hold; aborted,
// they are gone.
TEST(StructureIndex, StagedEditsTakeEffectWhenSealed) {
  StructureIndex index = Fixture();
  EXPECT_FALSE(index.Overlaps(45000, 64));
  index.StageAddBucket(45000);
  index.StageRemoveBucket(50000);
  index.StageDirectory(64000, 128);
  EXPECT_TRUE(index.Overlaps(45000, 64));
  EXPECT_TRUE(index.Overlaps(50000, 64));
  EXPECT_TRUE(index.Overlaps(64100, 8));
  EXPECT_TRUE(index.Overlaps(40000, 8)) << "the old directory is still live";
  index.Discard();
  EXPECT_FALSE(index.Overlaps(45000, 64));
  EXPECT_FALSE(index.Overlaps(64100, 8));

  index.StageAddBucket(45000);
  index.StageRemoveBucket(50000);
  index.StageDirectory(64000, 128);
  index.Commit();
  EXPECT_TRUE(index.Overlaps(45000, 64));
  EXPECT_FALSE(index.Overlaps(50000, 64));
  EXPECT_TRUE(index.Overlaps(64100, 8));
  EXPECT_FALSE(index.Overlaps(40000, 8));
  // A bucket added past the end of the table the open sized.
  index.StageAddBucket(90000);
  index.Commit();
  EXPECT_TRUE(index.Overlaps(90500, 8));
}

}  // namespace
