// What the micro-benchmarks share: the keys and contents of the workload
// (16-byte keys and 100-byte contents made from the record's index, so
// nothing is held in a table) and the timing of a phase.
#ifndef KESH_BENCH_WORKLOAD_H
#define KESH_BENCH_WORKLOAD_H

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kesh_bench {

using Clock = std::chrono::steady_clock;

inline void MakeKey(uint64_t i, char *out) {  // 16 distinct-looking bytes per index
  uint64_t a = i * 0x9E3779B97F4A7C15ull + 0x1234567, b = (i ^ 0xA5A5A5A5A5A5A5A5ull) * 0xC2B2AE3D27D4EB4Full;
  std::memcpy(out, &a, 8);
  std::memcpy(out + 8, &b, 8);
}

inline void MakeValue(uint64_t i, uint32_t round, char *out) {
  for (int j = 0; j < 100; ++j) out[j] = static_cast<char>('a' + (i * 7 + j + round) % 26);
}

// Prints and returns the phase's ns per operation.
inline double Report(const char *phase, Clock::time_point start, uint64_t ops) {
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
  std::printf("%-14s %9.1f ns/op\n", phase, ns);
  return ns;
}

inline uint64_t FileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace kesh_bench

#endif  // KESH_BENCH_WORKLOAD_H
