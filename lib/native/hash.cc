/*
 * Folds input bytes into a 64-bit state one eight-byte word at a time, avalanches it, then narrows
 * it to the 32-bit key hash and the 31-bit row value.
 */
#include "native/hash.h"

#include "common/coding.h"

namespace kesh::native {

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
constexpr uint64_t kMulB = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMulC = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kMulD = 0xC4CEB9FE1A85EC53ull;

// r must be 1 to 63: a shift by 64, as r = 0 would cause, is undefined.
inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Final avalanche: every input bit reaches every output bit.
inline uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= kMulC;
  h ^= h >> 29;
  h *= kMulD;
  h ^= h >> 32;
  return h;
}

inline uint64_t MixWord(uint64_t h, uint64_t w) {
  h ^= Rotl(w * kMulB, 31) * kMulA;
  return Rotl(h, 27) * 5 + 0x52DCE729;
}

}  // namespace

uint64_t Hash64(const void *data, size_t n, uint64_t seed) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint64_t h = seed ^ (static_cast<uint64_t>(n) * kMulA);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = MixWord(h, DecodeU64(p + i));
  if (i < n) {
    uint64_t w = 0;
    for (size_t k = 0; i + k < n; ++k) w |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    // A tail has at most seven bytes, so bit 56 is free for the marker: a lone byte 0x41 mixes as
    // 0x0100000000000041. Empty input mixes no word at all.
    h = MixWord(h, w ^ 0x0100000000000000ull);  // tail marker
  }
  return Finish(h);
}

uint32_t KeyHash32(const void *key, size_t n) {
  uint64_t h = Hash64(key, n, 0);
  return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

uint32_t RowHash(const void *key, size_t n) { return KeyHash32(key, n) & 0x7FFFFFFFu; }

}  // namespace kesh::native
