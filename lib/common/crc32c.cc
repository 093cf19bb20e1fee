/*
 * Computes the checksum in two shapes, one running register and four parallel lanes, each written
 * once as a template over a word step and a byte step. The table steps and the SSE4.2 steps plug
 * into the same templates, so both routes must give equal values for equal input. Crc32cFor tests
 * the CPU and returns the matching pair of functions; the tables are built at compile time, so no
 * call order is needed.
 */
#include "common/crc32c.h"

#include <array>

#include "common/coding.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KESH_CRC32C_X86 1
#endif

namespace kesh {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

// table[k][b]: the register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTable() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // One bit per turn, lowest first. For b = 0x80, seven shifts bring the bit down to 1 and the
    // eighth turn leaves exactly kPolynomial.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  // Row k pushes one more zero byte through row k - 1, so the rows must be filled in rising order.
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr auto kTable = MakeTable();

inline uint32_t TableByte(uint32_t c, uint8_t b) { return (c >> 8) ^ kTable[0][(c ^ b) & 0xFF]; }

inline uint32_t TableWord(uint32_t c, uint64_t w) {
  // The register is 32 bits wide and so meets only the first four message bytes. The lowest byte
  // has seven more after it, hence table 7.
  w ^= c;
  return kTable[7][w & 0xFF] ^ kTable[6][(w >> 8) & 0xFF] ^ kTable[5][(w >> 16) & 0xFF] ^
         kTable[4][(w >> 24) & 0xFF] ^ kTable[3][(w >> 32) & 0xFF] ^ kTable[2][(w >> 40) & 0xFF] ^
         kTable[1][(w >> 48) & 0xFF] ^ kTable[0][w >> 56];
}

constexpr uint32_t kLaneSalt[4] = {0, 0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u};

// The lane scheme of crc32c.h, over any word and byte step.
template <uint32_t (*Word)(uint32_t, uint64_t), uint32_t (*Byte)(uint32_t, uint8_t)>
inline uint32_t Lanes(const void *data, size_t n, uint32_t seed) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c0 = seed ^ kLaneSalt[0], c1 = seed ^ kLaneSalt[1], c2 = seed ^ kLaneSalt[2],
           c3 = seed ^ kLaneSalt[3];
  size_t i = 0;
  // With n = 61, one stripe takes 32 bytes, c0, c1 and c2 take a word each, and c3 takes the last
  // 5 bytes.
  for (; i + 32 <= n; i += 32) {
    c0 = Word(c0, DecodeU64(p + i));
    c1 = Word(c1, DecodeU64(p + i + 8));
    c2 = Word(c2, DecodeU64(p + i + 16));
    c3 = Word(c3, DecodeU64(p + i + 24));
  }
  if (i + 8 <= n) c0 = Word(c0, DecodeU64(p + i)), i += 8;
  if (i + 8 <= n) c1 = Word(c1, DecodeU64(p + i)), i += 8;
  if (i + 8 <= n) c2 = Word(c2, DecodeU64(p + i)), i += 8;
  for (; i < n; ++i) c3 = Byte(c3, p[i]);
  uint32_t r = Word(seed, static_cast<uint64_t>(n));
  r = Word(r, uint64_t{c0} | (uint64_t{c1} << 32));
  return Word(r, uint64_t{c2} | (uint64_t{c3} << 32));
}

// A word step equals eight byte steps, so a message may be fed in pieces of any length, passing
// the register on. Lanes cannot be chained this way, since it folds in the total length.
template <uint32_t (*Word)(uint32_t, uint64_t), uint32_t (*Byte)(uint32_t, uint8_t)>
inline uint32_t Update(uint32_t c, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) c = Word(c, DecodeU64(p + i));
  for (; i < n; ++i) c = Byte(c, p[i]);
  return c;
}

#ifdef KESH_CRC32C_X86
__attribute__((target("sse4.2"))) inline uint32_t HardWord(uint32_t c, uint64_t w) {
  return static_cast<uint32_t>(_mm_crc32_u64(c, w));
}
__attribute__((target("sse4.2"))) inline uint32_t HardByte(uint32_t c, uint8_t b) {
  return _mm_crc32_u8(c, b);
}
// flatten: the word and byte steps carry the target and the templates do
// not, so without it each 8-byte step is a call (about a tenth of a small
// change's time went to those calls).
__attribute__((target("sse4.2"), flatten)) uint32_t HardUpdate(uint32_t c, const void *data, size_t n) {
  return Update<HardWord, HardByte>(c, data, n);
}
__attribute__((target("sse4.2"), flatten)) uint32_t HardLanes(const void *data, size_t n, uint32_t seed) {
  return Lanes<HardWord, HardByte>(data, n, seed);
}
#endif

}  // namespace

uint32_t Crc32cUpdatePortable(uint32_t c, const void *data, size_t n) {
  return Update<TableWord, TableByte>(c, data, n);
}

uint32_t Crc32cLanesPortable(const void *data, size_t n, uint32_t seed) {
  return Lanes<TableWord, TableByte>(data, n, seed);
}

Crc32cFunctions Crc32cPortable() {
  return Crc32cFunctions{Crc32cUpdatePortable, Crc32cLanesPortable, false};
}

Crc32cFunctions Crc32cFor(bool allow_hardware) {
#ifdef KESH_CRC32C_X86
  // The hardware functions would hit an illegal instruction on a CPU without SSE4.2, so this
  // run-time test must come before handing them out.
  if (allow_hardware && __builtin_cpu_supports("sse4.2"))
    return Crc32cFunctions{HardUpdate, HardLanes, true};
#else
  (void)allow_hardware;
#endif
  return Crc32cPortable();
}

}  // namespace kesh
