// Hostile native files whose damage lies in how structures relate: sizes
// and places at the format's limits, directory runs that name the wrong
// bucket, bucket depths that do not fit their runs, free extents forged
// inside live structures, record sizes with bits beyond 32. Each is
// refused as damaged before the damaged value is used, and nothing stored
// before is lost.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/handle_engine.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/examine.h"
#include "native/extent.h"
#include "native/free_space.h"
#include "native/hash.h"
#include "native/header.h"
#include "native/record.h"
#include "support/file_bytes.h"
#include "support/native_handle.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::D;
using kesh_test::Take;

using namespace kesh::native;
using kesh_test::PutU32At;
using kesh_test::ReadFile;
using kesh_test::Records;
using kesh_test::U32At;
using kesh_test::WriteFile;
using Bytes = std::vector<char>;
using kesh::DecodeU32;
using kesh::EncodeU32;

struct Poke {
  size_t offset;
  uint32_t value;
};

// A free extent of `units` units forged at byte offset `at`: its word, no
// links, its boundary tag.
std::vector<Poke> ForgedFree(uint64_t at, uint32_t units, uint32_t unit_bytes) {
  return {{at, ExtentWord(ExtentKind::kFree, units, false)},
          {at + kFOffNext, 0},
          {at + kFOffPrev, 0},
          {at + uint64_t{units} * unit_bytes - 4, units}};
}

// A closed database of 512-byte blocks: a directory of several bits with
// buckets of more than one depth, and free extents in several bins.
class DamagedStructure : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.kesh");
    kesh_db db = kesh_open(path_.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 3000; ++i) {
      const std::string k = "key" + std::to_string(i);
      records_[k] = std::string(static_cast<size_t>(i % 37), 'v');
      ASSERT_EQ(kesh_store(db, D(k), D(records_[k]), KESH_STORE_INSERT), 0);
    }
    for (int i = 0; i < 3000; ++i) {
      if (i % 3 == 0) continue;
      const std::string k = "key" + std::to_string(i);
      ASSERT_EQ(kesh_delete(db, D(k)), 0);
      records_.erase(k);
    }
    kesh_close(db);
    good_ = ReadFile(path_);
    DecodeHeader(good_.data(), &h_);
    unit_ = static_cast<uint32_t>(h_.unit());
    entries_ = h_.dir_entries();
    ASSERT_GE(h_.dir_bits, 3u);
    ASSERT_GE(std::popcount(h_.bin_mask), 2) << "the fixture needs free extents in two bins";
  }

  uint32_t Entry(uint32_t i) const { return U32At(good_, h_.dir_entries_offset() + 4 * i); }
  uint64_t EntryOffset(uint32_t i) const { return h_.dir_entries_offset() + 4 * i; }
  uint64_t At(uint64_t units) const { return h_.Bytes(units); }
  uint32_t RunLength(uint32_t first) const {
    uint32_t n = 1;
    while (first + n < entries_ && Entry(first + n) == Entry(first)) ++n;
    return n;
  }
  // The first entry of the first run of `length` entries (0 if none).
  uint32_t FirstRunOf(uint32_t length) const {
    for (uint32_t i = 0; i < entries_; i += RunLength(i))
      if (RunLength(i) == length) return i;
    ADD_FAILURE() << "no run of " << length << " entries";
    return 0;
  }

  // An odd entry whose bucket has that entry alone, with an entry after
  // it: pointed at the next entry's bucket, it starts a run at an odd entry
  // (1 + a power of two long: unaligned, or not a power of two).
  uint32_t OddSingleBesideSingle() const {
    for (uint32_t i = 1; i + 1 < entries_; i += 2)
      if (Entry(i - 1) != Entry(i) && Entry(i) != Entry(i + 1)) return i;
    ADD_FAILURE() << "no single odd entry";
    return 1;
  }

  // The lowest bin in use and its first extent.
  uint32_t LowBin() const { return static_cast<uint32_t>(std::countr_zero(h_.bin_mask)); }

  // The file as it was but for the journal's fields in the header and the
  // shared area, which a writer's open rewrites.
  bool SameButEpoch(Bytes a, Bytes b) const {
    if (a.size() < At(h_.journal) || b.size() < At(h_.journal)) return a == b;
    for (size_t o = kOffJournalEpoch; o < kOffBinMask; ++o) a[o] = b[o] = 0;
    for (size_t o = At(h_.shared); o < At(h_.journal); ++o) a[o] = b[o] = 0;
    return a == b;
  }

  // A unit of bucket `bucket` whose rows are all unused, where bytes can be
  // forged without losing a row.
  uint32_t UnusedUnitOf(uint32_t bucket) const {
    const char *b = good_.data() + At(bucket);
    for (uint32_t u = 1; u < h_.bucket_size; ++u) {
      bool unused = true;
      for (uint64_t o = u * uint64_t{unit_}; o < (u + 1) * uint64_t{unit_}; o += kRowSize)
        unused = unused && DecodeU32(b + o) == kEmptyHash;
      if (unused) return bucket + u;
    }
    ADD_FAILURE() << "no unused unit in the bucket";
    return bucket + 1;
  }

  // Opens the damaged file for writing: refused as damaged (and the file is
  // left as it was), or a handle (null when refused).
  kesh_db OpenOrRefused(const Bytes &bad) {
    WriteFile(path_, bad);
    kesh_db db = kesh_open(path_.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    if (db == nullptr) {
      EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
      EXPECT_EQ(ReadFile(path_), bad) << "a refused open changed the file";
    }
    return db;
  }

  kesh_test::TempDir dir_;
  std::string path_;
  Records records_;
  Bytes good_;
  Header h_;
  uint32_t unit_ = 0, entries_ = 0;
};

// Damage that open must see: each case is refused with KESH_ERR_DAMAGED.
TEST_F(DamagedStructure, OpenRefusesStructuresThatDoNotFit) {
  const uint32_t pair = FirstRunOf(2), single = FirstRunOf(1), odd = OddSingleBesideSingle();
  const uint32_t bucket = Entry(pair), other = Entry(single);
  const uint32_t bin = LowBin();
  // A directory of 2^29 entries would be 2 GiB, larger than the view's
  // ints; its size in bytes would also pass 2^31.
  std::vector<Poke> deep_directory = {{kOffDirBits, kMaxDirBits + 1}};
  const uint32_t unused = UnusedUnitOf(bucket);
  std::vector<Poke> forged_in_bucket = ForgedFree(At(unused), 1, unit_);
  forged_in_bucket.push_back({kOffBinHeads + 4, unused});
  forged_in_bucket.push_back({kOffBinMask, static_cast<uint32_t>(h_.bin_mask | 2)});
  if (h_.bins[1] != 0) forged_in_bucket.push_back({At(unused) + kFOffNext, h_.bins[1]});
  std::vector<Poke> forged_in_directory = ForgedFree(At(h_.dir) + unit_, 1, unit_);
  forged_in_directory.push_back({kOffBinHeads + 4, h_.dir + 1});
  forged_in_directory.push_back({kOffBinMask, static_cast<uint32_t>(h_.bin_mask | 2)});
  struct Case {
    const char *name;
    std::vector<Poke> pokes;
  } cases[] = {
      {"a directory deeper than the format's", deep_directory},
      // Every place is below 2^31 units, whatever the file's size.
      {"next block at 2^31 units", {{kOffNextBlock, 1u << 31}}},
      {"next block past the file's end", {{kOffNextBlock, static_cast<uint32_t>(good_.size() / unit_ + 1)}}},
      {"the unit larger than the block", {{kOffUnitShift, 10}}},
      {"the journal not after the shared area", {{kOffJournal, h_.journal + 1}}},
      // A lookup's bucket and a split's would disagree.
      {"an entry of a run names another run's bucket", {{EntryOffset(pair + 1), other}}},
      {"a run that is not aligned to its length", {{EntryOffset(odd), Entry(odd + 1)}}},
      {"the directory's extent word", {{At(h_.dir), ExtentWord(ExtentKind::kBucket, h_.dir_units(), false)}}},
      {"a bin head in the journal", {{kOffBinHeads + 4 * bin, h_.journal + 1}}},
      {"a bin head on a bucket", {{kOffBinHeads + 4 * bin, bucket}}},
      {"a bin head whose extent is of another bin", {{kOffBinHeads + 4 * (bin + 1), h_.bins[bin]},
                                                     {kOffBinMask, static_cast<uint32_t>(h_.bin_mask | (2u << bin))}}},
      {"a bin mask without its head", {{kOffBinMask, static_cast<uint32_t>(h_.bin_mask | (1u << 31))}}},
      // Bin 0's head names the free extent that ends at next block, if any.
      {"free space at next block named on a free extent that ends before it", {{kOffBinHeads, h_.bins[bin]}}},
      {"free space at next block named on a bucket", {{kOffBinHeads, bucket}}},
      // Bytes inside a live structure that look like a free extent: a
      // bucket's rows, the directory's entries, which a hostile key's hash
      // and a record's place can make up.
      {"a free extent forged in a bucket's rows", forged_in_bucket},
      {"a free extent forged in the directory", forged_in_directory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    for (const Poke &p : c.pokes) PutU32At(&bad, p.offset, p.value);
    WriteFile(path_, bad);
    for (int mode : {KESH_OPEN_READ, KESH_OPEN_CREATE}) {
      kesh_db db = kesh_open(path_.c_str(), 0, mode, 0664, nullptr);
      EXPECT_EQ(db, nullptr) << "opened";
      if (db != nullptr) {
        kesh_close(db);
        break;
      }
      EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    }
    EXPECT_EQ(ReadFile(path_), bad) << "a refused open changed the file";
  }
}

// A delete relinks only its bin's old head (and, when it lowers next
// block, the list neighbours of the free extents it takes along), each
// checked by its first unit alone: a link of the bin's first extent that
// leads to a free extent forged in a bucket's unused rows is refused
// whenever a delete would relink it, and no delete writes into the bucket.
TEST_F(DamagedStructure, ADeleteNeverRelinksAFreeExtentForgedInABucket) {
  const uint32_t head = h_.bins[LowBin()];
  const uint32_t bucket = Entry(0);
  const uint32_t forged = UnusedUnitOf(bucket);
  std::vector<Poke> pokes = ForgedFree(At(forged), 1, unit_);
  pokes.push_back({At(forged) + kFOffPrev, head});
  pokes.push_back({At(head) + kFOffNext, forged});
  Bytes bad = good_;
  for (const Poke &p : pokes) PutU32At(&bad, p.offset, p.value);
  kesh_db db = OpenOrRefused(bad);
  ASSERT_NE(db, nullptr);
  Records left = records_;
  for (const auto &[k, v] : records_) {
    if (kesh_delete(db, D(k)) == 0) {
      left.erase(k);
    } else {
      EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    }
  }
  kesh_close(db);
  const Bytes after = ReadFile(path_);
  EXPECT_EQ(Bytes(after.begin() + At(forged), after.begin() + At(forged + 1)),
            Bytes(bad.begin() + At(forged), bad.begin() + At(forged + 1)))
      << "a delete wrote into the bucket";
  db = kesh_open(path_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  size_t lost = 0;
  for (const auto &[k, v] : left) lost += Take(kesh_fetch(db, D(k))) != v;
  EXPECT_EQ(lost, 0u) << "of " << left.size() << " records";
  kesh_close(db);
}

// A free extent's link that leads to bytes forged inside a live structure,
// or out of the data area, is damage when a store would follow it: that
// store is refused, and no record stored before is lost.
TEST_F(DamagedStructure, FreeExtentOverALiveStructureIsNeverUsed) {
  const uint32_t bin = LowBin();
  const uint32_t head = h_.bins[bin];
  const uint32_t bucket = Entry(0);
  const uint32_t forged = UnusedUnitOf(bucket);
  std::vector<Poke> into_bucket = ForgedFree(At(forged), 1, unit_);
  into_bucket.push_back({At(forged) + kFOffPrev, head});
  into_bucket.push_back({At(head) + kFOffNext, forged});
  std::vector<Poke> into_directory = ForgedFree(At(h_.dir + 1), 1, unit_);
  into_directory.push_back({At(h_.dir + 1) + kFOffPrev, head});
  into_directory.push_back({At(head) + kFOffNext, h_.dir + 1});
  struct Case {
    const char *name;
    std::vector<Poke> pokes;
  } cases[] = {
      {"a next link to a free extent forged in a bucket", into_bucket},
      {"a next link to a free extent forged in the directory", into_directory},
      {"a next link into the journal", {{At(head) + kFOffNext, h_.journal + 1}}},
      {"a next link to a bucket", {{At(head) + kFOffNext, bucket}}},
      {"a boundary tag that disagrees", {{At(head + DecodeExtentWord(U32At(good_, At(head))).units) - 4, 0}}},
  };
  // Records of one unit: each store takes the first extent of the lowest
  // bin, and its first the extent its link names.
  const std::string content(8, 'n');
  ASSERT_EQ(h_.UnitsFor(RecordBytes(5, 8, false)), 1u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    for (const Poke &p : c.pokes) PutU32At(&bad, p.offset, p.value);
    kesh_db db = OpenOrRefused(bad);
    if (db == nullptr) continue;
    Records stored = records_;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string k = "new" + std::to_string(i);
      if (kesh_store(db, D(k), D(content), KESH_STORE_INSERT) == 0) {
        stored[k] = content;
      } else {
        EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
        ++refused;
      }
    }
    EXPECT_GT(refused, 0) << "the extent was used";
    kesh_close(db);
    db = kesh_open(path_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    if (db == nullptr) {
      ADD_FAILURE() << "the file no longer opens: " << kesh_strerror(kesh_errno);
      continue;
    }
    size_t lost = 0;
    for (const auto &[k, v] : stored) lost += Take(kesh_fetch(db, D(k))) != v;
    EXPECT_EQ(lost, 0u) << "of " << stored.size() << " records";
    kesh_close(db);
  }
}

// A bucket's depth gives the run of entries a split rewrites and a
// reorganize copies: one that does not fit the directory is damage
// wherever it is read, never a key copied twice, a key skipped or a shift
// past 31 bits. The walk, in file order, needs no depth: it meets every
// key once.
TEST_F(DamagedStructure, BucketDepthMustFitItsRun) {
  const uint32_t pair = FirstRunOf(2), single = FirstRunOf(1) & ~1u;
  struct Case {
    const char *name;
    uint32_t bucket;
    uint32_t bits;
  } cases[] = {
      {"deeper than its run", Entry(pair), h_.dir_bits},
      // A reorganize would skip the bucket beside it.
      {"shallower than its run", Entry(single), h_.dir_bits - 1},
      {"far beyond the directory's bits", Entry(pair), 3166485696u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    PutU32At(&bad, At(c.bucket) + kBOffBits, c.bits);
    kesh_db db = OpenOrRefused(bad);
    if (db == nullptr) continue;
    std::multiset<std::string> seen;
    for (datum k = kesh_firstkey(db); k.dptr != nullptr;) {
      seen.insert(std::string(k.dptr, k.dsize));
      datum next = kesh_nextkey(db, k);
      std::free(k.dptr);
      k = next;
    }
    EXPECT_EQ(seen.size(), records_.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "a key walked twice";
    EXPECT_EQ(kesh_reorganize(db), -1);
    EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    // A store into the bucket checks its head first.
    bool refused = false;
    for (int i = 0; i < 3000 && !refused; ++i) {
      const std::string k = "key" + std::to_string(i);
      const uint32_t hash = RowHash(k.data(), k.size());
      if (Entry(DirIndex(hash, h_.dir_bits)) != c.bucket) continue;
      refused = kesh_store(db, D(k), D("x"), KESH_STORE_REPLACE) != 0;
      if (refused) {
        EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED);
      }
    }
    EXPECT_TRUE(refused) << "a store into the damaged bucket went through";
    kesh_close(db);
    EXPECT_TRUE(SameButEpoch(ReadFile(path_), bad)) << "the damaged file was changed";
  }
}

// A directory entry is checked whenever it is read, not only at open: one
// rewritten under an open handle (by a process that ignores the lock) to
// point outside the used file is damage, never a read outside the file,
// whatever the u32 it holds (all ones once passed for the memo's mark of
// an unused row, and so skipped the check).
TEST_F(DamagedStructure, DirectoryEntryChangedUnderTheHandleIsChecked) {
  const std::string key = "key0";
  const uint32_t entry = static_cast<uint32_t>(_kesh_hash(D(key))) >> (31 - h_.dir_bits);
  for (uint32_t value : {0xFFFFFFFFu, 0x80000000u, h_.next_block, 0u}) {
    SCOPED_TRACE(value);
    WriteFile(path_, good_);
    kesh_db db = kesh_open(path_.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 4, static_cast<off_t>(EntryOffset(entry))), 4);
    ::close(fd);
    datum got = kesh_fetch(db, D(key));
    EXPECT_EQ(got.dptr, nullptr);
    EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    std::free(got.dptr);
    EXPECT_EQ(kesh_store(db, D(key), D("new"), KESH_STORE_REPLACE), -1);
    EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    kesh_close(db);
  }
}

// The used file ends below 2^31 units (64 GiB at 32 bytes a unit): growth
// to exactly 2^31 is refused like growth past it, and the view never shows
// a negative next block. The file is sparse: sixteen records of the
// longest extent a word can describe (2^27 - 1 units, 4 GiB each, all but
// their first page never written) fill the data area up to just below the
// limit, each named by a row as a store would leave it.
TEST(SizeLimit, GrowthToExactlyTwoToThe31UnitsIsRefused) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("big.kesh");
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_store(db, D("before"), D("stays"), KESH_STORE_REPLACE), 0);
  kesh_close(db);
  Bytes file = ReadFile(path);
  Header h;
  DecodeHeader(file.data(), &h);
  const uint64_t limit = kUnitLimit - 1;  // the largest next block
  const uint64_t first = h.next_block, last_end = limit - 1;
  const uint64_t bucket = h.Bytes(U32At(file, h.dir_entries_offset()));
  int n = 0;
  std::vector<std::pair<uint64_t, std::string>> fillers;  // (unit, key)
  for (uint64_t unit = first; unit < last_end; ++n) {
    const uint64_t units = std::min<uint64_t>(kMaxExtentUnits, last_end - unit);
    fillers.push_back({unit, "filler" + std::to_string(n)});
    unit += units;
  }
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t count = DecodeU32(file.data() + bucket + kBOffCount);
  for (size_t i = 0; i < fillers.size(); ++i) {
    const uint64_t unit = fillers[i].first;
    const uint64_t end = i + 1 < fillers.size() ? fillers[i + 1].first : last_end;
    const std::string &key = fillers[i].second;
    char head[kMaxRecordHead + 16];
    const uint32_t n_head = EncodeRecordHead(head, static_cast<uint32_t>(end - unit), false, false, 0,
                                             static_cast<uint32_t>(key.size()), 1);
    std::memcpy(head + n_head, key.data(), key.size());
    head[n_head + key.size()] = 'f';
    ASSERT_EQ(::pwrite(fd, head, n_head + key.size() + 1, static_cast<off_t>(h.Bytes(unit))),
              static_cast<ssize_t>(n_head + key.size() + 1));
    PlaceRow(file.data() + bucket, h.bucket_elems,
             Row{RowHash(key.data(), key.size()), static_cast<uint32_t>(unit)});
    ++count;
  }
  EncodeU32(file.data() + bucket + kBOffCount, count);
  h.next_block = static_cast<uint32_t>(last_end);
  h.record_count += static_cast<uint32_t>(fillers.size());
  EncodeHeader(h, file.data());
  ASSERT_EQ(::pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(h.Bytes(last_end))), 0);
  ::close(fd);

  db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  // Two units would end the used file at exactly 2^31 units.
  EXPECT_EQ(kesh_store(db, D("big"), D(std::string(40, 'b')), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_DB_FULL);
  EXPECT_EQ(kesh_view_header(db)->next_block, static_cast<int>(last_end));
  EXPECT_EQ(kesh_store(db, D("big"), D(std::string(20, 'b')), KESH_STORE_REPLACE), 0)
      << kesh_strerror(kesh_errno);
  EXPECT_EQ(kesh_view_header(db)->next_block, static_cast<int>(limit));
  EXPECT_EQ(kesh_store(db, D("more"), D("x"), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_DB_FULL);
  EXPECT_EQ(Take(kesh_fetch(db, D("before"))), "stays");
  EXPECT_EQ(Take(kesh_fetch(db, D("filler3"))), "f");
  EXPECT_EQ(kesh_count(db), static_cast<long long>(fillers.size() + 2));
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &problems)) << problems.front();
  // A delete of the last record gives its units back to next block.
  EXPECT_EQ(kesh_delete(db, D("big")), 0);
  EXPECT_EQ(kesh_view_header(db)->next_block, static_cast<int>(last_end));
  kesh_close(db);
}

// A record's sizes are varints of at most five bytes; bits of the fifth
// byte above bit 31 are damage, not dropped (dropped, another size is read
// in their place).
TEST(RecordSizes, FifthVarintByteBeyondBit31IsDamage) {
  struct Case {
    const char *name;
    std::vector<unsigned char> head;  // the two varints
    bool readable;
  } cases[] = {
      {"one byte each", {0x03, 0x01}, true},
      {"key size in five bytes, high bits clear", {0x83, 0x80, 0x80, 0x80, 0x00, 0x01}, true},
      {"key size with bit 32 set", {0x83, 0x80, 0x80, 0x80, 0x10, 0x01}, false},
      {"content size with bits 32 to 34 set", {0x03, 0x81, 0x80, 0x80, 0x80, 0x70}, false},
      {"a sixth byte", {0x83, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}, false},
  };
  // A file of four units of 32 bytes whose data area starts at unit 0; the
  // record's extent is units 1 and 2.
  Header h;
  h.unit_shift = 5;
  h.next_block = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> file(128, 'x');
    EncodeU32(file.data() + 32, ExtentWord(ExtentKind::kRecord, 2, false));
    std::memcpy(file.data() + 36, c.head.data(), c.head.size());
    kesh::DamageRecord where;
    RecordRef rec;
    kesh::Status st = DecodeRecord(file.data(), h, 1, &where, &rec);
    EXPECT_EQ(st.ok(), c.readable);
    if (st.ok()) {
      EXPECT_EQ(rec.key_size, 3u);
      EXPECT_EQ(rec.data_size, 1u);
    } else {
      EXPECT_EQ(st.code(), KESH_ERR_DAMAGED);
      EXPECT_EQ(where.offset, 32u);
    }
  }
}

// A read-only handle's mapping cannot be written: a stray store through it
// faults at once instead of changing what later reads see.
TEST(ReadOnlyMapping, AStrayWriteIsTrapped) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("ro.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_store(db, D("key"), D("content"), KESH_STORE_INSERT), 0);
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  char *base = const_cast<char *>(kesh::api::HandleEngine(db).base());
  EXPECT_DEATH({ base[0] = 0; }, "");
  EXPECT_EQ(Take(kesh_fetch(db, D("key"))), "content");
  kesh_close(db);
}

}  // namespace
