// Where the live structures of an open native file lie (docs/format.md,
// "Layout" and "Free space"): the header block and the journal, the
// directory, every bucket and every avail overflow block. A free extent
// read from the file is checked against them before any byte is written
// to it, so that a damaged avail entry cannot hand out a live structure.
//
// Built at open from the directory and the avail chain, which open checks
// anyway, and kept current by the changes that move structures: a change
// stages what it adds and removes, and the staged edits take effect when
// the change is sealed (Commit) or are dropped with it (Discard). Until
// then a structure the change removes still counts as live: the committed
// state uses it.
//
// Costs: 4 bytes per bucket and per avail block; a check is a binary
// search, skipped when the extent lies inside the last one found clean.
#ifndef KESH_NATIVE_STRUCTURE_INDEX_H
#define KESH_NATIVE_STRUCTURE_INDEX_H

#include <cstdint>
#include <vector>

namespace kesh::native {

class StructureIndex {
 public:
  // Forgets everything. data_start: the first byte after the journal;
  // below it lie the header block and the journal.
  void Reset(uint64_t data_start, uint32_t bucket_size, uint32_t block_size);
  // At open: the directory, and the bucket addresses, sorted, each once.
  void SetDirectory(uint32_t address, uint32_t size);
  void SetBuckets(std::vector<uint32_t> sorted_addresses);
  void AddAvailBlockNow(uint32_t address);

  // Within a change.
  void StageDirectory(uint32_t address, uint32_t size);
  void StageAddBucket(uint32_t address);
  void StageRemoveBucket(uint32_t address);
  void StageAddAvailBlock(uint32_t address);
  void StageRemoveAvailBlock(uint32_t address);
  // (Most changes move no structure: the common case costs one compare.)
  void Commit() {
    if (!staged_.empty()) ApplyStaged();
  }
  void Discard() { staged_.clear(); }

  // Whether [address, address + size) overlaps a live structure (or one the
  // change being built adds).
  bool Overlaps(uint64_t address, uint64_t size) const;

  const std::vector<uint32_t> &buckets() const { return buckets_; }
  const std::vector<uint32_t> &avail_blocks() const { return avail_blocks_; }

 private:
  enum class Kind : uint8_t { kDirectory, kBucket, kAvailBlock };
  struct Edit {
    Kind kind;
    bool add;
    uint32_t address;
    uint32_t size;  // of a directory
  };
  void Stage(Edit e);
  void ApplyStaged();
  static bool SortedOverlaps(const std::vector<uint32_t> &starts, uint32_t each,
                             uint64_t address, uint64_t end);
  static void Insert(std::vector<uint32_t> *sorted, uint32_t address);
  static void Erase(std::vector<uint32_t> *sorted, uint32_t address);

  uint64_t data_start_ = 0;
  uint32_t bucket_size_ = 0;
  uint32_t block_size_ = 0;
  uint32_t dir_ = 0;
  uint32_t dir_size_ = 0;
  std::vector<uint32_t> buckets_;       // sorted
  std::vector<uint32_t> avail_blocks_;  // sorted
  std::vector<Edit> staged_;
  // The last extent found to overlap nothing; any structure added since
  // clears it (clean_end_ == 0: none).
  mutable uint64_t clean_start_ = 0;
  mutable uint64_t clean_end_ = 0;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_STRUCTURE_INDEX_H
