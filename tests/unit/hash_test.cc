// The hash functions are part of the file format: rows store key hashes,
// and journal records carry CRC32C checksums. These are the vectors docs/format.md
// publishes, so a change to either function fails here first.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "native/hash.h"

namespace {

using kesh::native::Hash64;
using kesh::native::KeyHash32;
using kesh::native::RowHash;

TEST(Hash, KeyHashVectors) {
  struct Case {
    std::string key;
    uint32_t key_hash, row_hash;
  } cases[] = {
      {"", 0x00000000u, 0x00000000u},
      {"a", 0x365fc178u, 0x365fc178u},
      {"abc", 0x7ccae6e2u, 0x7ccae6e2u},
      {"hello world", 0x8b50b5deu, 0x0b50b5deu},
      {"0123456789abcdef", 0x26b1e43au, 0x26b1e43au},
      {std::string(1, '\0'), 0xe36885b6u, 0x636885b6u},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KeyHash32(c.key.data(), c.key.size()), c.key_hash) << '"' << c.key << '"';
    EXPECT_EQ(RowHash(c.key.data(), c.key.size()), c.row_hash) << '"' << c.key << '"';
  }
}

TEST(Hash, Hash64Vectors) {
  struct Case {
    std::string bytes;
    uint64_t seed, hash64;
  } cases[] = {
      {"", 0, 0x0000000000000000ull},
      {"abc", 1, 0xdba3d2af45fa119aull},
      {"0123456789abcdef", 0, 0x2b0b03b50dbae78full},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 1, 0x1024daf9bbdfdca1ull},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Hash64(c.bytes.data(), c.bytes.size(), c.seed), c.hash64) << '"' << c.bytes << '"';
}

// The journal's checksum: CRC32C, by the instruction where the CPU has it
// and by the table everywhere, giving the same values; the vectors are
// docs/format.md's.
TEST(Crc32c, Vectors) {
  struct Case {
    std::string bytes;
    uint32_t seed, crc32c, lanes;
  } cases[] = {
      {"", 0, 0x00000000u, 0x0c92db0du},
      {"123456789", 0, 0xe3069283u, 0x2d27a5f2u},
      {"abc", 1, 0x364b3fb7u, 0x112aab92u},
      // A whole stripe, one word left over, no tail.
      {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 7, 0x96eec87au, 0x43768ceeu},
  };
  for (const kesh::Crc32cFunctions &f : {kesh::Crc32cPortable(), kesh::Crc32cFor()}) {
    SCOPED_TRACE(f.hardware ? "instruction" : "table");
    for (const Case &c : cases) {
      EXPECT_EQ(kesh::Crc32c(f, c.bytes.data(), c.bytes.size()), c.crc32c) << '"' << c.bytes << '"';
      EXPECT_EQ(f.lanes(c.bytes.data(), c.bytes.size(), c.seed), c.lanes) << '"' << c.bytes << '"';
    }
  }
}

TEST(Crc32c, InstructionAndTableAgree) {
  const kesh::Crc32cFunctions hard = kesh::Crc32cFor(), soft = kesh::Crc32cPortable();
  if (!hard.hardware) GTEST_SKIP() << "this CPU has no crc32 instruction";
  std::string bytes(300, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (size_t n = 0; n <= bytes.size(); ++n)
    for (size_t at : {0u, 1u, 5u}) {
      if (at > n) continue;
      ASSERT_EQ(hard.update(0x12345678u, bytes.data() + at, n - at),
                soft.update(0x12345678u, bytes.data() + at, n - at)) << n << " from " << at;
      ASSERT_EQ(hard.lanes(bytes.data() + at, n - at, 99), soft.lanes(bytes.data() + at, n - at, 99))
          << n << " from " << at;
    }
}

// Every byte of every lane, the leftover words and the tail reaches the
// checksum, and so do the length and the seed.
TEST(Crc32c, LanesSeeEveryByte) {
  for (const kesh::Crc32cFunctions &f : {kesh::Crc32cPortable(), kesh::Crc32cFor()}) {
    for (size_t n : {1u, 7u, 8u, 31u, 32u, 33u, 56u, 63u, 64u, 100u, 301u}) {
      std::string bytes(n, 'x');
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
      const uint32_t base = f.lanes(bytes.data(), n, 5);
      for (size_t i = 0; i < n; ++i) {
        std::string flipped = bytes;
        flipped[i] ^= 0x10;
        EXPECT_NE(f.lanes(flipped.data(), n, 5), base) << "n " << n << " byte " << i;
      }
      EXPECT_NE(f.lanes(bytes.data(), n - 1, 5), base) << "n " << n;
      EXPECT_NE(f.lanes(bytes.data(), n, 6), base) << "n " << n;
    }
  }
}

}  // namespace
