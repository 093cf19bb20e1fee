#include "support/hostile_keys.h"

namespace kesh_test {

namespace {

// The constants of the hash as docs/format.md gives them.
constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMulC = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kMulD = 0xC4CEB9FE1A85EC53ull;
constexpr uint64_t kAdd = 0x52DCE729;

uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
uint64_t Rotr(uint64_t v, int r) { return (v >> r) | (v << (64 - r)); }

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the
// correct low bits each round: 3, 6, 12, 24, 48, 96).
uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

uint64_t Mix(uint64_t h, uint64_t w) {
  return Rotl(h ^ (Rotl(w * kMulB, 31) * kMulA), 27) * 5 + kAdd;
}

// The word w with Mix(h, w) == target.
uint64_t WordFor(uint64_t h, uint64_t target) {
  uint64_t x = Rotr((target - kAdd) * Inverse(5), 27) ^ h;
  return Rotr(x * Inverse(kMulA), 31) * Inverse(kMulB);
}

// x ^= x >> s undone, for any shift s > 0.
uint64_t UnXorShift(uint64_t y, int s) {
  uint64_t x = y;
  for (int k = s; k < 64; k += s) x ^= y >> k;
  return x;
}

uint64_t Unfinish(uint64_t h) {
  h = UnXorShift(h, 32);
  h *= Inverse(kMulD);
  h = UnXorShift(h, 29);
  h *= Inverse(kMulC);
  return UnXorShift(h, 33);
}

}  // namespace

std::string KeyWithHash(uint32_t key_hash, uint64_t salt) {
  // KeyHash32 folds the halves of Hash64 together: any high half will do,
  // with the low half that folds to key_hash.
  const uint64_t high = (salt * kMulC) >> 32;
  const uint64_t full = high << 32 | (high ^ key_hash);
  const uint64_t start = 16 * kMulA;  // seed 0, 16 bytes
  const uint64_t second = WordFor(Mix(start, salt), Unfinish(full));
  std::string key(16, '\0');
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<char>(salt >> (8 * i));
    key[8 + i] = static_cast<char>(second >> (8 * i));
  }
  return key;
}

std::vector<std::string> KeysSharingTopBits(uint32_t key_hash, int bits, size_t count) {
  const uint32_t low_mask = bits >= 32 ? 0 : ~uint32_t{0} >> bits;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t low = static_cast<uint32_t>((i * kMulA) >> 32) & low_mask;
    keys.push_back(KeyWithHash((key_hash & ~low_mask) | low, i));
  }
  return keys;
}

}  // namespace kesh_test
