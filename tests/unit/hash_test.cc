// The hash functions are part of the file format: rows store key hashes,
// and journal records carry checksums. These are the vectors docs/format.md
// publishes, so a change to either function fails here first.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "native/hash.h"

namespace {

using kesh::native::Hash64;
using kesh::native::KeyHash32;
using kesh::native::RowHash;
using kesh::native::Sum64;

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

TEST(Hash, ChecksumVectors) {
  struct Case {
    std::string bytes;
    uint64_t seed, sum64, hash64;
  } cases[] = {
      {"", 0, 0x7267f469aa4519b4ull, 0x0000000000000000ull},
      {"abc", 1, 0x5866c5553b154c84ull, 0xdba3d2af45fa119aull},
      {"0123456789abcdef", 0, 0xcb4dea7e01b946efull, 0x2b0b03b50dbae78full},
      // A whole stripe, one word left over, no tail.
      {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 1, 0x363244318b1596ecull, 0x1024daf9bbdfdca1ull},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Sum64(c.bytes.data(), c.bytes.size(), c.seed), c.sum64) << '"' << c.bytes << '"';
    EXPECT_EQ(Hash64(c.bytes.data(), c.bytes.size(), c.seed), c.hash64) << '"' << c.bytes << '"';
  }
}

// Every byte of every lane, the leftover words and the tail reaches the
// checksum, and so do the length and the seed.
TEST(Hash, ChecksumSeesEveryByte) {
  for (size_t n : {1u, 7u, 8u, 31u, 32u, 33u, 56u, 63u, 64u, 100u, 301u}) {
    std::string bytes(n, 'x');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    const uint64_t base = Sum64(bytes.data(), n, 5);
    for (size_t i = 0; i < n; ++i) {
      std::string flipped = bytes;
      flipped[i] ^= 0x10;
      EXPECT_NE(Sum64(flipped.data(), n, 5), base) << "n " << n << " byte " << i;
    }
    EXPECT_NE(Sum64(bytes.data(), n - 1, 5), base) << "n " << n;
    EXPECT_NE(Sum64(bytes.data(), n, 6), base) << "n " << n;
  }
}

}  // namespace
