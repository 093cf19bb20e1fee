// Free space of an open native database (docs/format.md, "Free space").
//
// Free extents (extent.h) are kept in 64 bins, doubly linked through their
// first unit: bin k of 1..32 holds extents of exactly k units, bins 33..63
// extents of 33..63, 64..127, ... units (bin 28 + floor(log2 n) for n above
// 32). The heads and a mask of the bins that are not empty are header
// fields. An allocation takes the first extent of the smallest non-empty
// bin that fits (in a bin of a range, the first of its first few extents
// that fits), cuts what it needs from the extent's end and puts the rest
// back into its bin; so the free extent's own first unit, which a walk
// reads, changes only when the change is applied. With nothing free that
// fits, space is taken at next block.
//
// Space comes back only through Release, which only a committing Change
// calls (change.h): an extent a change frees is still used by the
// committed state until its record is sealed, so no allocation of the
// same change may take it. A released extent joins the head of its bin as
// it is, merged with nothing, so that freeing touches no other free extent
// (their list neighbours lie anywhere in the file); one that ends at next
// block lowers next block past it and at most 16 free extents right before
// it (the "before me is free" bit and their boundary tags find them).
// Free extents left before those end at next block, and the extent taken
// there next has its bit clear: a set bit is always true, a clear one may
// understate.
// Neighbours are merged at allocation instead (MergeForward): the extent
// taken absorbs the free extents after it, and when nothing fits the
// first extents of the largest bins below the size absorb theirs.
// Every boundary between extents that a merge or a lower next block
// removes is told to the change (Change::NoteAbsorbed, NoteBoundaryGone),
// whose apply raises its unit's counter: a walk holds a position at a
// boundary while that counter stands (reader.h), wherever else in the file
// space is merged or freed.
//
// Every extent taken from a bin or merged with is checked first: kind free,
// its length in the bin's range, its boundary tag equal to its length,
// inside the data area, its links inside the data area and agreeing with
// its neighbours' in the list, and over no live structure
// (structure_index.h); one that is only relinked, by its first unit alone
// (CheckRelinked). Anything else is damage, and the change is refused.
//
// All edits go through the change (after-images of words, links, tags and
// the header's bins), so an aborted change leaves free space as it was.
#ifndef KESH_NATIVE_FREE_SPACE_H
#define KESH_NATIVE_FREE_SPACE_H

#include <cstdint>

#include "common/status.h"
#include "native/header.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

class Change;

// The bin of a free extent of `units` units (1 .. kMaxExtentUnits).
uint32_t BinOf(uint32_t units);

class FreeSpace {
 public:
  FreeSpace(const Storage *storage, Header *header, StructureIndex *structures,
            DamageRecord *damage)
      : storage_(storage), header_(header), structures_(structures), damage_(damage) {}
  FreeSpace(const FreeSpace &) = delete;
  FreeSpace &operator=(const FreeSpace &) = delete;

  // The largest next block this handle lets the file reach, below
  // kUnitLimit (an internal open option lowers it for tests).
  void set_unit_limit(uint64_t limit) { unit_limit_ = limit; }
  // Every allocation at next block, none from the bins: a reorganize's
  // copy, whose records must lie in the order they are stored.
  void set_append_only(bool append_only) { append_only_ = append_only; }

  // Every bin's first extent is a free extent of the bin's range with no
  // extent before it in the list (at open, once the structure index is
  // built).
  Status CheckBins(const Change &view) const;

  struct Allocation {
    uint32_t unit = 0;
    bool from_free = false;  // cut from a free extent's end
    bool prev_free = false;  // for the new extent's word
  };
  // Space for an extent of `units` units.
  Status Allocate(Change *change, uint32_t units, Allocation *out);

  // At commit: gives an extent back (prev_free: whether the extent before
  // it is free), merged with its free neighbours.
  Status Release(Change *change, uint32_t unit, uint32_t units, bool prev_free);

 private:
  struct FreeExtent {
    uint32_t unit = 0;
    uint32_t units = 0;
    uint32_t next = 0;
    uint32_t prev = 0;
    bool prev_free = false;
  };
  // Reads and checks the free extent at unit (bin: the bin it must be in,
  // 0: any).
  Status ReadFree(const Change &view, uint32_t unit, uint32_t bin, FreeExtent *out) const;
  // Checks a free extent that is only relinked (free_space.cc).
  Status CheckRelinked(const Change &view, uint32_t unit, uint32_t bin, uint32_t back_offset,
                       uint32_t back) const;
  Status Unlink(Change *change, const FreeExtent &e);
  Status Push(Change *change, uint32_t unit, uint32_t units, bool prev_free);
  // Sets or clears the "before me is free" bit of the extent at unit.
  void SetPrevFree(Change *change, uint32_t unit, bool free);
  Status AllocateAtEnd(Change *change, uint32_t units, Allocation *out);
  Status TakeFrom(Change *change, const FreeExtent &e, uint32_t units, Allocation *out);
  // Merges the free extents after *e into it (free_space.cc).
  Status MergeForward(Change *change, FreeExtent *e);

  const Storage *storage_;
  Header *header_;
  StructureIndex *structures_;
  DamageRecord *damage_;
  uint64_t unit_limit_ = kUnitLimit - 1;
  bool append_only_ = false;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_FREE_SPACE_H
