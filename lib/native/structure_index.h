// Where the live structures of an open native file lie (docs/format.md,
// "Layout" and "Free space"): the header block, the shared area and the
// journal, the directory and every bucket, all in units. A free extent
// read from the file is checked against them before any byte is written
// to it, so that a damaged free-space link cannot hand out a live
// structure whose bytes happen to look like a free extent.
//
// Built at open from the directory, which open checks anyway, and kept
// current by the changes that move structures: a change
// stages what it adds and removes, and the staged edits take effect when
// the change is sealed (Commit) or are dropped with it (Discard). Until
// then a structure the change removes still counts as live: the committed
// state uses it.
//
// Buckets are found by slot: the file is cut into slots of one bucket's
// size, and slot s holds the address of the bucket that starts in it (0:
// none). Buckets never overlap, so no slot has two, and an extent can only
// meet the buckets of the slots from the one before it to the one it ends
// in: a check costs a slot or two, an edit one store, and the open no
// sort. The table costs 4 bytes per bucket size of the used file (about a
// thousandth of it with 4 KiB buckets).
#ifndef KESH_NATIVE_STRUCTURE_INDEX_H
#define KESH_NATIVE_STRUCTURE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesh::native {

class StructureIndex {
 public:
  // Forgets everything. data_start: the first unit after the journal;
  // below it lie the header block, the shared area and the journal.
  // used_end: next block, to size the table once (it grows with the file).
  // bucket_size: in units.
  void Reset(uint64_t data_start, uint64_t used_end, uint32_t bucket_size);

  // At open. AddBucket is false (and adds nothing) when the bucket would
  // overlap one added before, or start where one does.
  bool AddBucket(uint32_t address);
  bool HasBucket(uint32_t address) const {
    const std::size_t slot = address / bucket_size_;
    return slot < bucket_at_.size() && bucket_at_[slot] == address;
  }
  void SetDirectory(uint32_t address, uint32_t size);

  // Within a change.
  void StageDirectory(uint32_t address, uint32_t size);
  void StageAddBucket(uint32_t address);
  void StageRemoveBucket(uint32_t address);
  // (Most changes move no structure: the common case costs one compare.)
  void Commit() {
    if (!staged_.empty()) ApplyStaged();
  }
  void Discard() { staged_.clear(); }

  // Whether [address, address + size) overlaps a live structure (or one the
  // change being built adds).
  bool Overlaps(uint64_t address, uint64_t size) const;

 private:
  enum class Kind : uint8_t { kDirectory, kBucket };
  struct Edit {
    Kind kind;
    bool add;
    uint32_t address;
    uint32_t size;  // of a directory
  };
  void Stage(Edit e);
  void ApplyStaged();
  bool BucketsOverlap(uint64_t address, uint64_t end) const;

  uint64_t data_start_ = 0;
  uint32_t bucket_size_ = 0;
  uint32_t dir_ = 0;
  uint32_t dir_size_ = 0;
  std::vector<uint32_t> bucket_at_;     // by slot: address / bucket_size_
  std::vector<Edit> staged_;
  // The last extent found to overlap nothing; any structure staged or set
  // since clears it (clean_end_ == 0: none).
  mutable uint64_t clean_start_ = 0;
  mutable uint64_t clean_end_ = 0;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_STRUCTURE_INDEX_H
