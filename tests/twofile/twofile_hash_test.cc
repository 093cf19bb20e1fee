// The hash decides which page every key of a file written elsewhere is on;
// these values were checked against files Perl's SDBM_File made.
#include "twofile/twofile_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::twofile {
namespace {

TEST(TwofileHash, KnownValues) {
  struct Case {
    std::string key;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 97u * 65599u + 98u},
      {"\xff", 0xffffffffu},  // bytes are signed: 0xff adds -1
      {"\x80", 0xffffff80u},
      {std::string("\0a", 2), 97},  // leading zero bytes change nothing
      {std::string("\0\0a", 3), 97},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Hash(c.key.data(), c.key.size()), c.hash) << "key of size " << c.key.size();
}

TEST(TwofileHash, WrapsModulo32Bits) {
  // 65599^5 overflows 32 bits; the low 32 bits of the exact value count.
  std::string key = "zzzzzz";
  uint64_t h = 0;
  for (char c : key) h = (static_cast<uint64_t>(c) + 65599 * h) & 0xffffffffu;
  EXPECT_EQ(Hash(key.data(), key.size()), static_cast<uint32_t>(h));
}

}  // namespace
}  // namespace kesh::twofile
