// The records every benchmark under bench/compare, bench/batch and
// bench/sharing works on: N distinct 16-byte keys and contents of a chosen
// size (100 bytes unless said otherwise), both made from the record's index
// and a seed by a 64-bit mix, so no table of them is held in memory and each
// side of a run (a reader process, the checker) can make any record again.
#ifndef KESH_BENCH_COMPARE_RECORDS_H
#define KESH_BENCH_COMPARE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kesh_bench {

constexpr size_t kKeySize = 16;
constexpr size_t kDefaultValueSize = 100;

// A bijection on 64-bit words (the splitmix64 finaliser), so distinct inputs
// give distinct keys.
inline uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Generator {
  uint64_t seed;
  size_t value_size = kDefaultValueSize;

  // Key i: its first word is a bijection of i, so keys 0..2N-1 are all
  // distinct; keys N..2N-1 serve as the absent ones.
  void Key(uint64_t i, char *out) const {
    uint64_t a = Mix(i + seed * 0x9e3779b97f4a7c15ULL);
    uint64_t b = Mix(a ^ seed);
    memcpy(out, &a, 8);
    memcpy(out + 8, &b, 8);
  }

  // Content of key i at a given version (0 when inserted, 1 when replaced):
  // value_size bytes, a run of words from one mix of (i, version), the last
  // four bytes from the next word. At 100 bytes these are the contents the
  // comparison has always used.
  void Value(uint64_t i, uint64_t version, char *out) const {
    uint64_t h = Mix((i << 1 | version) ^ ~seed);
    size_t at = 0;
    for (; at + 8 <= value_size; at += 8) {
      memcpy(out + at, &h, 8);
      h += 0x9e3779b97f4a7c15ULL;
    }
    if (value_size >= 4)
      memcpy(out + value_size - 4, &h, 4);
    else
      memcpy(out, &h, value_size);
  }
};

// Fisher-Yates with our own generator, so an order is the same on every
// standard library.
inline void Shuffle(std::vector<uint32_t> *order, uint64_t seed) {
  uint64_t state = seed;
  for (size_t i = order->size(); i > 1; --i) {
    state += 0x9e3779b97f4a7c15ULL;
    size_t j = Mix(state) % i;
    std::swap((*order)[i - 1], (*order)[j]);
  }
}

// What a walk that reads contents folds from one content: its size and one
// word of every 64-byte line, and the last word, so every cache line of the
// content is loaded and a wrong or cut content changes the sum.
inline uint64_t FoldContent(const void *content, size_t size) {
  const char *c = static_cast<const char *>(content);
  uint64_t fold = size, w = 0;
  for (size_t at = 0; at + 8 <= size; at += 64) {
    memcpy(&w, c + at, 8);
    fold = fold * 31 + w;
  }
  w = 0;
  memcpy(&w, c + (size >= 8 ? size - 8 : 0), size >= 8 ? 8 : size);
  return fold * 31 + w;
}

}  // namespace kesh_bench

#endif  // KESH_BENCH_COMPARE_RECORDS_H
