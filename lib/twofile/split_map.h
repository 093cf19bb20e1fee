// The split bitmap of NAME.dir and the page-finding rule
// (docs/format-twofile.md, "The split bitmap").
//
// Bit b is bit (b mod 8) of byte b / 8. Node 0 is the root of a binary
// tree; the children of node b are 2b + 1 (next hash bit 0) and 2b + 2 (next
// hash bit 1). A set bit means the node's page was split. A node at depth d
// stands for page hash & (2^d - 1).
//
// The file lock guarantees that nobody else changes the file while the
// handle is open, so what is read stays true. A mapped map reads the bits
// through a read-only mapping of the file (GuardedRun: a truncation by
// another process is damage, not a crash) and holds no memory of its own;
// otherwise, or when mmap fails, blocks of 4096 bytes are read on first use
// and kept.
#ifndef KESH_TWOFILE_SPLIT_MAP_H
#define KESH_TWOFILE_SPLIT_MAP_H

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/file.h"
#include "common/status.h"

namespace kesh::twofile {

constexpr uint64_t kDirBlockSize = 4096;
// Bits at or above this number are never consulted and never set: the
// other reader of this form goes wrong on them.
constexpr uint64_t kBitLimit = uint64_t{1} << 31;
// Nodes below this number may be split: those of depth 30 and less. The
// one node of depth 31 below kBitLimit (the all-zero path's) would make a
// page numbered 2^31, which the other reader cannot reach, so pages that
// we write stay below 2^31 and leaves at most 31 levels deep.
constexpr uint64_t kSplitLimit = kBitLimit - 1;

// Where the lookup rule leads: a leaf node of the tree.
struct Location {
  uint64_t page = 0;  // hash & (2^depth - 1)
  uint64_t node = 0;  // the leaf's bit number (clear, or beyond the file)
  int depth = 0;      // hash bits used
};

class SplitMap {
 public:
  SplitMap() = default;
  ~SplitMap() { Unmap(); }
  SplitMap(const SplitMap &) = delete;
  SplitMap &operator=(const SplitMap &) = delete;

  // Takes the size of NAME.dir; file stays owned by the caller and open
  // until the next Reset or the map's end. Damage is recorded in *damage
  // when not null.
  void Reset(File *file, uint64_t size, bool mapped = false, DamageRecord *damage = nullptr);
  uint64_t size() const { return size_; }

  // The leaf for a hash value.
  Status Find(uint64_t hash, Location *out);
  // Whether bit `node` is set (bits at or past kBitLimit or the end of
  // the file read as clear).
  Status IsSet(uint64_t node, bool *set);
  // Sets bit `node` and writes its whole block. Requires node < kBitLimit.
  Status Set(uint64_t node);

  // Changes whenever a bit is set or the map is reset: a Location found
  // while it had a given value is still the leaf while it keeps it.
  uint64_t generation() const { return generation_; }

 private:
  using Block = std::array<uint8_t, kDirBlockSize>;
  Status LoadBlock(uint64_t index, Block **out);
  // True when the mapping covers every byte below size_ (mapping or
  // growing it if needed).
  bool MapCovers();
  void Unmap();

  File *file_ = nullptr;
  uint64_t size_ = 0;
  // Bits below this are consulted: min(8 * size_, kBitLimit).
  uint64_t bit_end_ = 0;
  uint64_t generation_ = 0;
  DamageRecord *damage_ = nullptr;
  // NAME.dir mapped read-only over [0, map_length_); map_refused_ when
  // the map is not to be mapped or mmap failed.
  const uint8_t *map_ = nullptr;
  uint64_t map_length_ = 0;
  bool map_refused_ = true;
  // Blocks below kFlatBlocks (the first 4 MiB, 2^25 bits: trees up to 24
  // levels) are found by index, the rest through a map. Null = not read.
  std::vector<std::unique_ptr<Block>> flat_;
  std::unordered_map<uint64_t, std::unique_ptr<Block>> far_;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_SPLIT_MAP_H
