// The hash directory (docs/format.md, "Directory"): an extent of kind
// directory whose word is followed by 2^dir_bits u32 bucket units. A key's
// entry is the top dir_bits bits of its 31-bit hash value, so the entries
// of a bucket of depth `bits` form one aligned run of 2^(dir_bits - bits)
// entries, and splitting a bucket rewrites the upper half of its run.
#ifndef KESH_NATIVE_DIRECTORY_H
#define KESH_NATIVE_DIRECTORY_H

#include <cstdint>

#include "common/coding.h"
#include "native/header.h"

namespace kesh::native {

inline uint32_t DirIndex(uint32_t row_hash, uint32_t dir_bits) {
  return dir_bits == 0 ? 0 : row_hash >> (31 - dir_bits);
}

constexpr uint32_t kDirEntrySize = 4;

// Entry i of the directory the header names (i < dir_entries()).
inline uint32_t DirEntry(const char *base, const Header &h, uint64_t i) {
  return DecodeU32(base + h.dir_entries_offset() + kDirEntrySize * i);
}
// Byte offset of entry i of a directory extent at unit dir.
inline uint64_t DirEntryOffset(const Header &h, uint32_t dir, uint64_t i) {
  return h.Bytes(dir) + 4 + kDirEntrySize * i;
}

// The run of entries that share the bucket of entry i at depth bits
// (bits <= dir_bits: a depth read from a file is checked first).
struct DirRun {
  uint32_t first;
  uint32_t count;
};
inline DirRun RunOf(uint32_t i, uint32_t bits, uint32_t dir_bits) {
  uint32_t shift = dir_bits - bits;
  return DirRun{(i >> shift) << shift, 1u << shift};
}

// Whether a bucket at `address` (entry i's), whose head says depth
// `bits`, is named by exactly the run that depth gives it. Open has checked
// that every bucket is named by one aligned run whose length is a power of
// two; two such runs that hold entry i nest, so the ends of the depth's run
// and the entries beside them tell whether the two are the same.
inline bool DepthFitsRun(const char *base, const Header &h, uint32_t i, uint32_t bits,
                         uint32_t address) {
  if (bits > h.dir_bits) return false;
  const DirRun run = RunOf(i, bits, h.dir_bits);
  const uint64_t entries = uint64_t{1} << h.dir_bits;
  const uint32_t last = run.first + run.count - 1;
  if ((run.first != i && DirEntry(base, h, run.first) != address) ||
      (last != i && DirEntry(base, h, last) != address))
    return false;
  if (run.first > 0 && DirEntry(base, h, run.first - 1) == address) return false;
  if (last + uint64_t{1} < entries && DirEntry(base, h, last + 1) == address) return false;
  return true;
}

// Bit `depth` of a hash value counted from the top of its 31 bits: the bit
// that separates the two halves when a bucket of that depth splits.
inline uint32_t SplitBit(uint32_t row_hash, uint32_t depth) { return (row_hash >> (30 - depth)) & 1; }

// The largest directory that may be made: a directory never grows past
// half the used file (or 16 KiB), so keys that share their hash bits
// cannot inflate it without bound. Sizes in bytes.
inline bool DirectoryMayGrowTo(uint64_t new_dir_bytes, uint64_t used_bytes) {
  return new_dir_bytes <= 16384 || new_dir_bytes <= used_bytes / 2;
}

}  // namespace kesh::native

#endif  // KESH_NATIVE_DIRECTORY_H
