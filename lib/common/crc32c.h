// CRC32C (the Castagnoli polynomial, reflected: 0x82F63B78), the checksum of
// the native file's journal (docs/format.md, "Journal").
//
// Two ways compute the same values: the SSE4.2 crc32 instruction, when the
// CPU has it, and a table of 8 x 256 words otherwise (slice by eight). A
// caller picks one once (Crc32cFor) and keeps the function pointer, so that
// no global is read on a hot path and a test can run both.
//
// Crc32cUpdate is the raw register update, with no inversion before or
// after: Crc32cUpdate(c, "") == c. The usual CRC32C of a message m is
// ~Crc32cUpdate(~0u, m) (Crc32c below; "123456789" gives 0xE3069283).
//
// Crc32cLanes spreads the words of a message over four registers, so that
// four crc32 instructions are in flight at once instead of one chain whose
// every step waits for the last (the instruction's latency is three times
// its throughput), and folds the four into one value:
//
//   c0..c3 = seed, seed ^ 0x9E3779B9, seed ^ 0x85EBCA6B, seed ^ 0xC2B2AE35
//   for each whole 32-byte stripe: ci = update(ci, little-endian word i)
//   the whole words left (at most three): c0, c1, c2 in turn
//   the bytes left (at most seven): c3, one byte at a time
//   r = update(seed, n as a little-endian u64)
//   r = update(r, c0 | c1 << 32);  r = update(r, c2 | c3 << 32)
//
// (update(c, w) of a u64 word is that of its eight little-endian bytes.)
#ifndef KESH_COMMON_CRC32C_H
#define KESH_COMMON_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace kesh {

struct Crc32cFunctions {
  uint32_t (*update)(uint32_t crc, const void *data, size_t n);
  uint32_t (*lanes)(const void *data, size_t n, uint32_t seed);
  bool hardware;  // the SSE4.2 instruction
};

// The hardware functions when the CPU has SSE4.2 (and allow_hardware),
// else the table's.
Crc32cFunctions Crc32cFor(bool allow_hardware = true);
Crc32cFunctions Crc32cPortable();

uint32_t Crc32cUpdatePortable(uint32_t crc, const void *data, size_t n);
uint32_t Crc32cLanesPortable(const void *data, size_t n, uint32_t seed);

inline uint32_t Crc32c(const Crc32cFunctions &f, const void *data, size_t n) {
  return ~f.update(~0u, data, n);
}

}  // namespace kesh

#endif  // KESH_COMMON_CRC32C_H
