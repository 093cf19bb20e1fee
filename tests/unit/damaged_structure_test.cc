// Hostile native files whose damage lies in how structures relate: sizes
// that wrap in 32 bits, addresses at the format's limit, directory runs
// that name the wrong bucket, bucket depths that do not fit their runs,
// free extents over live structures, record sizes with bits beyond 32.
// Each is refused as damaged before the damaged value is used, and nothing
// stored before is lost.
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

#include "api/native_handle.h"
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
  char *base = const_cast<char *>(db->db->base());
  EXPECT_DEATH({ base[0] = 0; }, "");
  EXPECT_EQ(Take(kesh_fetch(db, D("key"))), "content");
  kesh_close(db);
}

}  // namespace
