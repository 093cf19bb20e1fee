// Free space merged at allocation: freeing never merges (a delete writes no
// other free extent but its bin's old head), so adjacent free extents stay
// apart until a store needs the space; then they are merged, the record cut
// from them must survive the links that the merge rewrote inside them, and
// the file must not grow. Every boundary between extents a change removes
// moves the boundary counter of its page, and nothing else moves one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/database.h"
#include "native/examine.h"
#include "native/record.h"
#include "native/shared_area.h"
#include "support/temp_dir.h"

namespace {

using kesh::native::Database;
using kesh::native::OpenOptions;
using kesh::native::RecordRef;

std::string Content(int i, size_t size) {
  std::string s(size, '\0');
  for (size_t j = 0; j < size; ++j) s[j] = static_cast<char>('a' + (i * 7 + j) % 26);
  return s;
}

class FreeSpaceMerge : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  void Fresh() {
    path_ = dir_.File("db.kesh");
    db_.reset();
    OpenOptions o;
    o.kind = OpenOptions::Kind::kNew;
    ASSERT_TRUE(Database::Open(path_, o, &db_).ok());
    // Ten records of four units each, laid end to end at next block.
    for (int i = 0; i < 10; ++i) Store("k" + std::to_string(i), Content(i, 100));
  }

  void Store(const std::string &k, const std::string &v) {
    bool existed = false;
    ASSERT_TRUE(db_->Store(k.data(), static_cast<uint32_t>(k.size()), v.data(),
                           static_cast<uint32_t>(v.size()), true, &existed)
                    .ok());
  }
  void Delete(const std::string &k) {
    bool found = false;
    ASSERT_TRUE(db_->Delete(k.data(), static_cast<uint32_t>(k.size()), &found).ok());
    ASSERT_TRUE(found);
  }
  std::string Fetch(const std::string &k) {
    std::string content;
    bool found = false;
    auto take = [](void *ctx, const char *data, uint32_t size) {
      static_cast<std::string *>(ctx)->assign(data, size);
    };
    EXPECT_TRUE(db_->Fetch(k.data(), static_cast<uint32_t>(k.size()), take, &content, &found).ok());
    return found ? content : "<none>";
  }
  // Every boundary counter of the file, as its shared area holds them now.
  std::vector<uint64_t> BoundaryCounters() {
    const auto &h = db_->header();
    std::vector<uint64_t> words(kesh::native::BoundaryCountersFor(h.block_size));
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const ssize_t want = static_cast<ssize_t>(words.size() * 8);
    EXPECT_EQ(::pread(fd, words.data(), want, h.Bytes(h.shared) + 8 * kesh::native::kFirstBoundaryCounter), want);
    ::close(fd);
    return words;
  }
  uint32_t BoundaryIndex(uint32_t unit) {
    const auto &h = db_->header();
    return kesh::native::BoundaryCounterOf(h.Bytes(unit), h.block_size) - kesh::native::kFirstBoundaryCounter;
  }
  void ExpectSound() {
    std::vector<std::string> problems;
    EXPECT_TRUE(kesh::examine::CheckStructure(*db_, &problems)) << problems.front();
  }

  kesh_test::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

// Three neighbours freed in an order that leaves the first of them at the
// head of its bin and the other two linked to each other: a record of
// their whole length is cut from them, over the links the merge rewrote.
TEST_F(FreeSpaceMerge, AStoreReusesNeighboursFreedApart) {
  struct Case {
    const char *name;
    std::vector<int> deletes;  // k3 .. k5 in this order; the last is the bin's head
  } cases[] = {
      {"middle, last, first", {4, 5, 3}},
      {"last, middle, first", {5, 4, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const uint32_t end = db_->header().next_block;
    for (int i : c.deletes) Delete("k" + std::to_string(i));
    EXPECT_EQ(db_->header().next_block, end) << "freeing next to live records moved next block";
    ExpectSound();
    // 12 units: the three extents together, and none of them alone.
    const std::string big = Content(99, 360);
    Store("big", big);
    EXPECT_EQ(db_->header().next_block, end) << "the file grew instead of merging";
    EXPECT_EQ(Fetch("big"), big);
    for (int i = 0; i < 10; ++i)
      if (i < 3 || i > 5) {
        EXPECT_EQ(Fetch("k" + std::to_string(i)), Content(i, 100)) << i;
      }
    ExpectSound();
    db_.reset();
    OpenOptions o;
    ASSERT_TRUE(Database::Open(path_, o, &db_).ok());
    EXPECT_EQ(Fetch("big"), big) << "after reopening";
    ExpectSound();
  }
}

// A record freed at next block lowers it past every free extent right
// before it, though they were never merged with each other.
TEST_F(FreeSpaceMerge, FreeingTheLastRecordLowersNextBlockPastFreeNeighbours) {
  const uint32_t end = db_->header().next_block;
  for (int i : {7, 8}) Delete("k" + std::to_string(i));
  EXPECT_EQ(db_->header().next_block, end);
  Delete("k9");
  EXPECT_EQ(db_->header().next_block, end - 12);
  EXPECT_EQ(db_->header().bin_mask, 0u) << "a free extent taken along stayed in its bin";
  ExpectSound();
}

// Every record deleted in random order: freeing merges nothing, so the
// last deletes meet runs of thousands of free extents before next block.
// Each delete lowers next block past a bounded number of them (a change
// that unlinked them all outgrew the journal: "Internal error"), the free
// space left at next block is named in the header, and the same records
// stored again take the space back instead of growing the file.
TEST_F(FreeSpaceMerge, DeletingEveryRecordInRandomOrderThenStoringThemAgain) {
  constexpr int kRecords = 20000;
  for (int i = 10; i < kRecords; ++i) Store("k" + std::to_string(i), Content(i, 100));
  const uint32_t end = db_->header().next_block;
  std::vector<int> order(kRecords);
  for (int i = 0; i < kRecords; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    const std::string k = "k" + std::to_string(i);
    bool found = false;
    const kesh::Status st = db_->Delete(k.data(), static_cast<uint32_t>(k.size()), &found);
    ASSERT_TRUE(st.ok() && found) << "delete of " << k << ": " << st.code();
  }
  ExpectSound();
  EXPECT_NE(db_->header().bins[kesh::native::kTailFree], 0u) << "free space at next block unnamed";
  db_.reset();
  OpenOptions o;
  ASSERT_TRUE(Database::Open(path_, o, &db_).ok());
  ExpectSound();
  for (int i = 0; i < kRecords; ++i) Store("k" + std::to_string(i), Content(i, 100));
  EXPECT_LE(db_->header().next_block, end) << "the stores grew the file past free space";
  for (int i = 0; i < kRecords; i += 97) EXPECT_EQ(Fetch("k" + std::to_string(i)), Content(i, 100)) << i;
  ExpectSound();
}

// A walk reads a key's old origin only while the boundary counter of its
// page stands, so every change that ends a boundary must move it (or the
// walk would read a later record's content as an extent word), and frees
// or stores that end none should not (or walks would fall back to the
// bucket beside every delete).
TEST_F(FreeSpaceMerge, BoundaryCountersMoveWhereBoundariesGo) {
  struct Case {
    const char *name;
    std::vector<int> deletes;
    bool store_big;             // 12 units: merges k3..k5 when they are free
    std::vector<int> gone;      // records whose first unit stops being a boundary
    bool next_block_goes;       // next block's old place too
  } cases[] = {
      {"frees that merge nothing", {3, 5}, false, {}, false},
      {"a store at next block", {}, true, {}, false},
      {"a merge at allocation", {5, 4, 3}, true, {4, 5}, false},
      {"next block lowered past free neighbours", {7, 8, 9}, false, {8, 9}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const uint32_t end = db_->header().next_block;
    auto unit_of = [&](int i) { return end - 4 * static_cast<uint32_t>(10 - i); };
    const std::vector<uint64_t> before = BoundaryCounters();
    for (int i : c.deletes) Delete("k" + std::to_string(i));
    if (c.store_big) Store("big", Content(99, 360));
    const std::vector<uint64_t> after = BoundaryCounters();
    std::vector<bool> must_move(before.size(), false);
    for (int i : c.gone) must_move[BoundaryIndex(unit_of(i))] = true;
    if (c.next_block_goes) must_move[BoundaryIndex(end)] = true;
    for (size_t b = 0; b < before.size(); ++b) {
      EXPECT_EQ(after[b] % 2, 0u) << "counter " << b << " left odd";
      if (must_move[b]) {
        EXPECT_GT(after[b], before[b]) << "counter " << b << " of a boundary gone did not move";
      } else if (c.gone.empty() && !c.next_block_goes) {
        EXPECT_EQ(after[b], before[b]) << "counter " << b << " moved";
      }
    }
    ExpectSound();
  }
}

}  // namespace
