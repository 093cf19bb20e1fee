// Hostile native files whose damage lies in how structures relate: sizes
// that wrap in 32 bits, addresses at the format's limit, directory runs
// that name the wrong bucket, bucket depths that do not fit their runs,
// free extents over live structures, record sizes with bits beyond 32.
// Each is refused as damaged before the damaged value is used, and nothing
// stored before is lost.
#include <fcntl.h>
#include <sys/mman.h>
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
#include "native/directory.h"
#include "native/hash.h"
#include "native/record.h"
#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::PutU32At;
using kesh_test::ReadFile;
using kesh_test::Records;
using kesh_test::U32At;
using kesh_test::WriteFile;
using Bytes = std::vector<char>;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

std::string Take(datum d) {
  std::string s = d.dptr ? std::string(d.dptr, d.dsize) : "<none>";
  std::free(d.dptr);
  return s;
}

// A closed database of 512-byte blocks: a directory of several bits with
// buckets of more than one depth, free extents in the buckets' tables, in
// the header's and in a chain of overflow blocks.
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
    dir_addr_ = U32At(good_, 12);
    dir_bits_ = U32At(good_, 20);
    entries_ = 1u << dir_bits_;
    bucket_size_ = U32At(good_, 24);
    ASSERT_GE(dir_bits_, 3u);
    ASSERT_NE(U32At(good_, 56), 0u) << "the fixture needs an avail overflow block";
    ASSERT_GT(U32At(good_, 52), 0u) << "the fixture needs free extents in the header";
  }

  uint32_t Entry(uint32_t i) const { return U32At(good_, dir_addr_ + 4 * i); }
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

  // An odd entry whose bucket, and the next entry's, have one entry each.
  uint32_t OddSingleBesideSingle() const {
    for (uint32_t i = 1; i + 1 < entries_; i += 2)
      if (Entry(i - 1) != Entry(i) && Entry(i) != Entry(i + 1) && RunLength(i + 1) == 1) return i;
    ADD_FAILURE() << "no two single entries side by side";
    return 1;
  }

  // The file as it was but for the journal epoch, which a writer's open
  // raises.
  static bool SameButEpoch(Bytes a, Bytes b) {
    if (a.size() < 64 || b.size() < 64) return a == b;
    PutU32At(&a, 60, 0);
    PutU32At(&b, 60, 0);
    return a == b;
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
  uint32_t dir_addr_ = 0, dir_bits_ = 0, entries_ = 0, bucket_size_ = 0;
};

struct Poke {
  size_t offset;
  uint32_t value;
};

// Damage that open must see: each case is refused with KESH_ERR_DAMAGED.
TEST_F(DamagedStructure, OpenRefusesStructuresThatDoNotFit) {
  const uint32_t pair = FirstRunOf(2), single = FirstRunOf(1), odd = OddSingleBesideSingle();
  const uint32_t bucket = Entry(pair), other = Entry(single);
  const uint32_t avail_block = U32At(good_, 56);
  struct Case {
    const char *name;
    std::vector<Poke> pokes;
    uint64_t length = 0;  // the file's length, if changed
  } cases[] = {
      // 4 << 30 wraps to 0 in 32 bits; the first fetch would read 4 GiB of
      // directory.
      {"directory bits 30, directory size 0", {{20, 30}, {16, 0}}},
      // Every address, next block included, is below 2^31.
      {"next block at 2^31", {{32, 1u << 31}}, uint64_t{1} << 31},
      // A walk would visit the other bucket twice.
      {"an entry of a run names another run's bucket", {{dir_addr_ + 4 * (pair + 1), other}}},
      {"a run that is not aligned to its length", {{dir_addr_ + 4 * odd, Entry(odd + 1)}}},
      {"a free extent over a bucket", {{52, 1}, {64, 200}, {68, bucket + 64}}},
      {"a free extent ending inside a bucket", {{52, 1}, {64, 64}, {68, bucket - 32}}},
      {"a free extent that is a whole bucket", {{52, 1}, {64, bucket_size_}, {68, bucket}}},
      {"a free extent over the directory", {{52, 1}, {64, 16}, {68, dir_addr_ + 4}}},
      {"a free extent over an avail block", {{52, 1}, {64, 64}, {68, avail_block + 8}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    for (const Poke &p : c.pokes) PutU32At(&bad, p.offset, p.value);
    WriteFile(path_, bad);
    if (c.length != 0) {
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(c.length)), 0);
    }
    for (int mode : {KESH_OPEN_READ, KESH_OPEN_CREATE}) {
      kesh_db db = kesh_open(path_.c_str(), 0, mode, 0664, nullptr);
      EXPECT_EQ(db, nullptr) << "opened";
      if (db != nullptr) {
        kesh_close(db);
        break;
      }
      EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
    }
    if (c.length == 0) {
      EXPECT_EQ(ReadFile(path_), bad) << "a refused open changed the file";
    }
  }
}

// A free extent that lies over a live structure, in a bucket's table or in
// an overflow block, is damage when a store would take it: that store is
// refused, and no record stored before is lost. (The header's own table is
// checked at open: see above.)
TEST_F(DamagedStructure, FreeExtentOverALiveStructureIsNeverUsed) {
  // A key, and the bucket it goes to: the store of the key takes a free
  // extent from that bucket's table first.
  const std::string probe = "probe key";
  const uint32_t home = kesh::native::DirIndex(kesh::native::RowHash(probe.data(), probe.size()), dir_bits_);
  const uint32_t mine = Entry(home);
  uint32_t another = 0;
  for (uint32_t i = 0; i < entries_ && another == 0; ++i)
    if (Entry(i) != mine) another = Entry(i);
  const uint32_t avail_block = U32At(good_, 56);
  struct Case {
    const char *name;
    std::vector<Poke> pokes;
  } cases[] = {
      {"a bucket's free extent over another bucket", {{mine, 1}, {mine + 4, 200}, {mine + 8, another + 64}}},
      {"a bucket's free extent over its own rows", {{mine, 1}, {mine + 4, 200}, {mine + 8, mine + 64}}},
      {"a bucket's free extent over the directory", {{mine, 1}, {mine + 4, 200}, {mine + 8, dir_addr_}}},
      {"a bucket's free extent over an avail block", {{mine, 1}, {mine + 4, 200}, {mine + 8, avail_block}}},
      // The header's table is empty, so the first store takes the head
      // block's extents back into it.
      {"an overflow block's extent over a bucket",
       {{52, 0}, {avail_block + 4, 1}, {avail_block + 16, 200}, {avail_block + 20, another + 64}}},
  };
  const std::string content(100, 'n');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    for (const Poke &p : c.pokes) PutU32At(&bad, p.offset, p.value);
    kesh_db db = OpenOrRefused(bad);
    if (db == nullptr) continue;
    Records stored = records_;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string k = i == 0 ? probe : "new" + std::to_string(i);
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

// A bucket's depth gives the run of entries a walk skips and a split
// rewrites: one that does not fit the directory is damage wherever it is
// read, never a key walked twice, a key skipped or a shift past 31 bits.
TEST_F(DamagedStructure, BucketDepthMustFitItsRun) {
  const uint32_t pair = FirstRunOf(2), single = FirstRunOf(1) & ~1u;
  struct Case {
    const char *name;
    uint32_t bucket;
    uint32_t bits;
  } cases[] = {
      // A walk would come back to the bucket from the run's second entry.
      {"deeper than its run", Entry(pair), dir_bits_},
      // A walk, and a reorganize, would skip the bucket beside it.
      {"shallower than its run", Entry(single), dir_bits_ - 1},
      {"far beyond the directory's bits", Entry(pair), 3166485696u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good_;
    PutU32At(&bad, c.bucket + 52, c.bits);
    kesh_db db = OpenOrRefused(bad);
    if (db == nullptr) continue;
    // The walk meets the damage before it yields a key twice.
    std::set<std::string> seen;
    size_t twice = 0;
    bool damaged = false;
    for (datum k = kesh_firstkey(db); !damaged;) {
      if (k.dptr == nullptr) {
        damaged = kesh_errno == KESH_ERR_DAMAGED;
        break;
      }
      const std::string key(k.dptr, k.dsize);
      twice += !seen.insert(key).second;
      datum next = kesh_nextkey(db, k);
      std::free(k.dptr);
      k = next;
    }
    EXPECT_EQ(twice, 0u) << "keys walked twice";
    EXPECT_TRUE(damaged) << "the walk ended without an error, " << seen.size() << " keys";
    EXPECT_EQ(kesh_reorganize(db), -1);
    EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED) << kesh_strerror(kesh_errno);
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
  const uint32_t next_block = U32At(good_, 32);
  const std::string key = "key0";
  const uint32_t entry = static_cast<uint32_t>(_kesh_hash(D(key))) >> (31 - dir_bits_);
  for (uint32_t value : {0xFFFFFFFFu, 0x80000000u, next_block, 0u}) {
    SCOPED_TRACE(value);
    WriteFile(path_, good_);
    kesh_db db = kesh_open(path_.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 4, dir_addr_ + 4ull * entry), 4);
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

// The used file ends below 2^31: growth to exactly 2^31 is refused like
// growth past it, and the view never shows a negative next block.
TEST(SizeLimit, GrowthToExactlyTwoToThe31IsRefused) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("big.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_store(db, D("before"), D("stays"), KESH_STORE_REPLACE), 0);
  kesh_close(db);
  Bytes bytes = ReadFile(path);
  const uint32_t end = (1u << 31) - 4096;
  PutU32At(&bytes, 32, end);
  WriteFile(path, bytes);
  ASSERT_EQ(::truncate(path.c_str(), end), 0);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  // A record of 4096 bytes (1 + 2 size bytes, a 3-byte key) would end the
  // used file at exactly 2^31.
  ASSERT_EQ(kesh::native::RecordSize(3, 4090), 4096u);
  EXPECT_EQ(kesh_store(db, D("big"), D(std::string(4090, 'b')), KESH_STORE_REPLACE), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_DB_FULL);
  EXPECT_GT(kesh_view_header(db)->next_block, 0);
  EXPECT_EQ(kesh_store(db, D("big"), D(std::string(4089, 'b')), KESH_STORE_REPLACE), 0)
      << kesh_strerror(kesh_errno);
  EXPECT_EQ(kesh_view_header(db)->next_block, static_cast<int>((1u << 31) - 1));
  EXPECT_EQ(Take(kesh_fetch(db, D("before"))), "stays");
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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> file(64, 'x');
    std::memcpy(file.data() + 8, c.head.data(), c.head.size());
    kesh::DamageRecord where;
    kesh::native::RecordRef rec;
    kesh::Status st = kesh::native::DecodeRecord(file.data(), 8, 8, file.size(), &where, &rec);
    EXPECT_EQ(st.ok(), c.readable);
    if (st.ok()) {
      EXPECT_EQ(rec.key_size, 3u);
      EXPECT_EQ(rec.data_size, 1u);
    } else {
      EXPECT_EQ(st.code(), KESH_ERR_DAMAGED);
      EXPECT_EQ(where.offset, 8u);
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
