// The split bitmap of NAME.dir and the page-finding rule
// (docs/format-twofile.md, "The split bitmap").
//
// Bit b is bit (b mod 8) of byte b / 8. Node 0 is the root of a binary
// tree; the children of node b are 2b + 1 (next hash bit 0) and 2b + 2 (next
// hash bit 1). A set bit means the node's page was split. A node at depth d
// stands for page hash & (2^d - 1).
//
// The lock keeps the other programs of the two-file form from changing the
// file while the handle is open (those that ignore it aside), so the size
// known at Reset, grown by Set, is the file's. The bits are read through a
// read-only shared mapping of the file (common/mapping.h), which shows
// Set's own writes at once; the map holds no copy of them.
#ifndef KESH_TWOFILE_SPLIT_MAP_H
#define KESH_TWOFILE_SPLIT_MAP_H

#include <cstdint>

#include "common/file.h"
#include "common/mapping.h"
#include "common/status.h"

namespace kesh::twofile {

constexpr uint64_t kDirBlockSize = 4096;
// Bits at or above this number are never consulted and never set: the
// other programs of the two-file form (docs/format-twofile.md) go wrong on
// them.
constexpr uint64_t kBitLimit = uint64_t{1} << 31;
// Nodes below this number may be split: those of depth 30 and less. The
// one node of depth 31 below kBitLimit (the all-zero path's) would make a
// page numbered 2^31, which those programs cannot reach, so pages that we
// write stay below 2^31 and leaves at most 31 levels deep.
constexpr uint64_t kSplitLimit = kBitLimit - 1;

// Where the lookup rule leads: a leaf node of the tree.
struct Location {
  uint64_t page = 0;  // hash & (2^depth - 1)
  uint64_t node = 0;  // the leaf's bit number (clear, or beyond the file)
  int depth = 0;      // hash bits used
};

class SplitMap {
 public:
  // Takes the size of NAME.dir; file stays owned by the caller and open
  // until the next Reset or the map's end (null: no file, size 0). Damage
  // is recorded in *damage when not null.
  void Reset(File *file, uint64_t size, DamageRecord *damage = nullptr);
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
  // The mapping covers every byte that holds a consulted bit.
  Status Cover();
  const uint8_t *bits() const { return reinterpret_cast<const uint8_t *>(map_.data()); }

  File *file_ = nullptr;
  uint64_t size_ = 0;
  // Bits below this are consulted: min(8 * size_, kBitLimit).
  uint64_t bit_end_ = 0;
  uint64_t generation_ = 0;
  DamageRecord *damage_ = nullptr;
  Mapping map_;
};

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_SPLIT_MAP_H
