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

struct Poke {
  size_t offset;
  uint32_t value;
};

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
}}  // namespace
