// Free space of an open native database (docs/format.md, "Free space").
//
// Free extents are kept in three places: each bucket's six-slot avail
// table (extents freed by that bucket's records, reused first by them), the
// header's avail table, and a chain of overflow blocks that takes half of
// the header's table when it is full. A record takes the best fit in its
// bucket's table, then space from the header extent the last record came
// from (next fit), then the best fit among the header table's most recent
// entries, then space at the end of the used file. Blocks (buckets,
// directories) take an exact fit from the header's table or the end.
//
// FreeSpace holds the header's table in memory and hands out space within
// a change. Space comes back only through Release, which only a committing
// Change calls (change.h): an extent a change frees is still used by the
// committed state until its record is sealed, so no allocation of the same
// change may take it. For the same reason an overflow block is always cut
// from the end of the file.
//
// Every extent is checked against the live structures (structure_index.h)
// before a byte is written to it: a damaged avail entry must not hand out
// a bucket, the directory, an avail block or the header and journal.
//
// Invariant between changes: table() equals the header's table in the
// file, avail count entries.
#ifndef KESH_NATIVE_FREE_SPACE_H
#define KESH_NATIVE_FREE_SPACE_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "native/avail.h"
#include "native/bucket.h"
#include "native/header.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

class Change;

class FreeSpace {
 public:
  FreeSpace(const Storage *storage, Header *header, StructureIndex *structures,
            DamageRecord *damage)
      : storage_(storage), header_(header), structures_(structures), damage_(damage) {}
  FreeSpace(const FreeSpace &) = delete;
  FreeSpace &operator=(const FreeSpace &) = delete;

  // The header's table as the file holds it, every extent inside the used
  // file (at open).
  Status Load();
  // No extent of the header's table lies over a live structure (at open,
  // once the structure index is built).
  Status CheckTable() const;
  // A new file: no free extent.
  void Clear() { table_.clear(); }
  // Exchanges the tables of two handles (a reorganize's handle takes its
  // new file's). Allocates nothing.
  void SwapTable(FreeSpace *other);

  const std::vector<AvailEntry> &table() const { return table_; }

  // Within a change.
  void BeginChange() {
    changed_.clear();
    all_changed_ = false;
  }
  // Space for a record of `size` bytes of the bucket at `bucket`, whose
  // head the change is editing.
  Status AllocateRecord(Change *change, uint32_t bucket, BucketHead *head, uint32_t size,
                        uint32_t *address);
  // An 8-byte-aligned block (a bucket, a directory).
  Status AllocateBlock(Change *change, uint32_t size, uint32_t *address);
  // When the header's table is empty and the chain is not, the head
  // block's extents come back into the header (and the block itself
  // becomes free), as a change of its own, before a change that allocates.
  Status Refill(Change *change) {
    return table_.empty() && header_->avail_next != 0 ? TakeBackOverflowBlock(change)
                                                      : Status::Ok();
  }

 private:
  friend class Change;

  // At commit: gives an extent back, into the bucket's table while it has
  // room (head not null), else into the header's, spilling its smaller half
  // into a new overflow block when it is full.
  Status Release(Change *change, BucketHead *head, AvailEntry extent);
  // After an aborted change: the table read back from the file.
  void Reload();
  // The slots of the header's table the change rewrote, for its record.
  size_t changed_slot_count() const { return all_changed_ ? table_.size() : changed_.size(); }
  template <typename Visit>
  void ForEachChangedSlot(Visit visit) const {
    if (all_changed_) {
      for (uint32_t i = 0; i < table_.size(); ++i) visit(i, table_[i]);
    } else {
      for (uint32_t i : changed_)
        if (i < table_.size()) visit(i, table_[i]);
    }
  }

  Status TakeBackOverflowBlock(Change *change);
  Status CheckExtent(const AvailEntry &e, uint64_t where) const;
  Status TakeFromTable(AvailEntry *table, uint32_t *count, uint32_t size, uint64_t table_offset,
                       bool header_table, uint32_t *address, bool *taken);
  Status AllocateAtEnd(Change *change, uint32_t size, uint32_t *address);
  Status AllocateBlockAtEnd(Change *change, uint32_t size, uint32_t *address);
  Status AddToHeaderTable(Change *change, AvailEntry e);
  Status Spill(Change *change);
  void MarkChanged(uint32_t slot) {
    changed_.push_back(slot);
    miss_size_ = UINT32_MAX;
  }
  void MarkAllChanged() {
    all_changed_ = true;
    miss_size_ = UINT32_MAX;
  }

  const Storage *storage_;
  Header *header_;
  StructureIndex *structures_;
  DamageRecord *damage_;

  std::vector<AvailEntry> table_;  // the header's table, avail count entries
  std::vector<uint32_t> changed_;  // slots rewritten by the change being built
  bool all_changed_ = false;
  // The header extent the last record was cut from (next fit); any index,
  // checked before use.
  uint32_t cursor_ = 0;
  uint32_t last_taken_ = 0;
  // A record size that found no fit in the header table's window since the
  // table last changed (UINT32_MAX: none). Only ever a hint: acting on a
  // stale one would allocate at the end instead, never wrongly.
  uint32_t miss_size_ = UINT32_MAX;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_FREE_SPACE_H
