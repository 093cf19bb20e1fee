// Change: one change to an open native database, built in memory, then
// committed as one journal record or aborted (journal.h).
//
// The parts that change the file (stores, deletes, splits, free space)
// build it: after-images of published bytes (Put, PutRow, PutU32, the head
// of the one bucket a change edits), new extents (WriteExtent), growth of
// the file, and the extents the change frees. Commit gives the freed
// extents to free space, adds the edited bucket head and the header fields
// that changed, makes a checkpoint first when the record must start a new
// epoch, seals the record with the applied sequence as its last entry,
// flushes it in sync mode, and copies every after-image in place inside a
// marked apply (shared_area.h).
//
// An extent a change frees is used by the committed state until the record
// is sealed, so the same change must not hand it out again: the change
// keeps what it frees to itself, and free space sees it only at commit,
// after every allocation of the change.
//
// Fields of extents that a change sets (extent words, free-space links,
// boundary tags) are staged: ReadU32 gives the change's own value of such
// a field, so that free space sees the extents as the change leaves them
// (an extent it cut from free space, a neighbour it freed). A staged field
// is read back only while its extent is what it was when the field was
// set.
//
// A flush that fails puts the handle into the failed state: the kernel may
// have dropped pages it could not write, so no later change could be
// trusted to reach the disk, and every change is refused from then on.
//
// Abort forgets the change: the committed state is untouched (only space
// free in it may have been written), so the in-memory header is read back
// from the file.
#ifndef KESH_NATIVE_CHANGE_H
#define KESH_NATIVE_CHANGE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "native/bucket.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/journal_record.h"
#include "native/shared_area.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

class Batch;
class FreeSpace;

class Change {
 public:
  Change(Storage *storage, Header *header, Journal *journal, FreeSpace *free_space,
         StructureIndex *structures, ChangeCounters *counters)
      : storage_(storage),
        header_(header),
        journal_(journal),
        free_(free_space),
        structures_(structures),
        counters_(counters) {}
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;

  // Whether the handle refuses changes after a failed flush.
  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }
  // Changes committed through this handle.
  uint64_t committed() const { return committed_; }

  void Begin();

  // The open batch the changes belong to, or none (batch.h): a change's
  // Commit then applies it to the handle's private view and hands it to
  // the batch instead of sealing it; CommitBatch seals the whole batch as
  // one record. On failure CommitBatch leaves the committed state as it
  // was (a failed flush also fails the handle); the caller drops the view.
  void SetBatch(Batch *batch) { batch_ = batch; }
  bool batching() const { return batch_ != nullptr; }
  Status CommitBatch();

  // After-images, copied in place once the record is sealed. Offsets in
  // bytes.
  void Put(uint64_t offset, const void *bytes, uint32_t length) {
    payload_.Put(offset, bytes, length);
  }
  char *PutSpace(uint64_t offset, uint32_t length) { return payload_.PutSpace(offset, length); }
  void PutRow(uint64_t bucket, uint32_t slot, Row row) {
    EncodeRow(row, payload_.PutSpace(bucket + RowOffset(slot), kRowSize));
  }
  // An after-image of length bytes at offset that starts with an extent
  // word, staged so that ReadU32 sees the word (an extent rewritten in
  // place: a record replaced, a forward).
  char *PutStaged(uint64_t offset, uint32_t length) {
    char *p = payload_.PutSpace(offset, length);
    Stage(offset, p);
    return p;
  }
  // A field of an extent, staged so that ReadU32 sees it.
  void PutU32(uint64_t offset, uint32_t value);
  // The change's own value of a staged field, else the file's.
  uint32_t ReadU32(uint64_t offset) const;

  // A new extent's bytes, given as pieces laid end to end from offset (in
  // an extent of extent_bytes cut from free space when from_free). Its
  // first unit is journalled (it holds the extent word, and it may be the
  // first unit of the free extent it was cut from, which a walk reads);
  // so are the bytes in the last 4 of the extent when it was cut from a
  // free extent's end (that extent's boundary tag, which the committed
  // state still needs). The rest is written in place at once and journalled
  // as checked bytes, unless the handle is in sync mode and the extent
  // small enough to journal whole (then one flush of the record covers it).
  struct Piece {
    const void *bytes;
    uint64_t length;
  };
  void WriteExtent(uint64_t offset, uint64_t extent_bytes, bool from_free, const Piece *pieces,
                   int count);
  // A new extent allocated at offset and not yet written: its word's
  // "before me is free" bit is kept here until WriteExtent writes the word
  // (a later allocation of the change may take the free space before it).
  void NoteNewExtent(uint64_t offset, bool prev_free) {
    new_extents_.push_back(NewExtent{offset, prev_free});
  }
  // Free space merged extents in [begin, end) during this change: links it
  // wrote there lie inside the merged extent, so a new extent over them is
  // journalled whole (its bytes after those links), never written in place
  // before them.
  // Kept as a list of the merged ranges, so that an extent allocated
  // between two merges of the change, over neither, is written in place as
  // any other.
  void NoteMerged(uint64_t begin, uint64_t end) { merged_.push_back(MergedRange{begin, end}); }
  bool OverMerged(uint64_t begin, uint64_t end) const {
    for (const MergedRange &m : merged_)
      if (begin < m.end && end > m.begin) return true;
    return false;
  }
  // Free space merged the free extent at byte offset `at` into the one
  // before it (a batch keeps its first unit and the tag before it as the
  // committed state's: Batch::Protect).
  // Its first unit stops being a boundary (NoteBoundaryGone).
  void NoteAbsorbed(uint64_t at) {
    absorbed_.push_back(at);
    gone_.push_back(at);
  }
  // Whether offset is a new extent not yet written (its bytes in the file
  // are still what was there before).
  bool IsNewExtent(uint64_t offset) const {
    for (const NewExtent &e : new_extents_)
      if (e.offset == offset) return true;
    return false;
  }
  // Sets that bit of a new extent not yet written; false when offset is
  // none.
  bool SetNewExtentPrevFree(uint64_t offset, bool prev_free) {
    for (NewExtent &e : new_extents_)
      if (e.offset == offset) {
        e.prev_free = prev_free;
        return true;
      }
    return false;
  }

  // The head of the one bucket the change edits, decoded from the file
  // now, for the caller to change; journalled at commit.
  BucketHead *EditBucketHead(uint64_t bucket);

  // Bytes were written in place outside the journal: in sync mode the
  // record starts a new epoch after a flush of the whole file.
  void NoteOutsideWrite() {
    if (storage_->sync()) outside_ = true;
  }
  // Grows the file (Storage::Grow); a failed flush of the growth fails
  // the handle.
  Status Grow(uint64_t end);

  // An extent the change frees, given to free space at commit. prev_free:
  // what its extent word's bit says, read at commit (kFromWord), or known
  // not free (the rest of an extent whose first unit stays).
  enum class Prev { kFromWord, kNotFree };
  void Free(uint32_t unit, uint32_t units, Prev prev = Prev::kFromWord) {
    freed_.push_back(Freed{unit, units, prev});
  }

  // Free space removes the boundary between extents at byte offset `at`
  // (an extent merged into another, or next block's old place once next
  // block comes down or an extent covers it): that unit's counter is
  // raised with the change's marked apply, so that a walk standing there
  // finds its position again (reader.h). In a batch, the batch keeps them
  // for its commit's apply.
  void NoteBoundaryGone(uint64_t at) { gone_.push_back(at); }

  // Commits the change, or aborts it and returns `built` when that failed.
  Status Finish(Status built) {
    if (!built.ok()) {
      Abort();
      return built;
    }
    return Commit();
  }
  Status Commit();
  void Abort();

  // Ends the journal's epoch: in sync mode every in-place copy is made
  // durable, then the next epoch and its base are written into the header
  // in place and made durable too; after that no record of the old epoch
  // can be applied again, and the ring may be overwritten from its start.
  Status Checkpoint();

 private:
  struct Freed {
    uint32_t unit;
    uint32_t units;
    Prev prev;
  };
  struct NewExtent {
    uint64_t offset;
    bool prev_free;
  };
  struct Staged {
    uint64_t offset;  // of the field in the file
    size_t index;     // of its value in the payload
  };

  Status Fail(Status why, bool sealed);
  void Forget();  // drops what was built, in memory only
  // Notes the counters of the boundaries the change removes (gone_) for
  // its marked apply, and forgets them.
  void NoteGoneBoundaries();
  // The header fields that differ from those at `now`.
  void PutHeaderFields(const char *now);
  void PutBucketHead();
  // Batches (batch.cc).
  Status CommitToBatch();
  void ApplyToView();
  Status PlaceOverflow(uint64_t bytes, uint64_t *place);
  void Stage(uint64_t offset, const char *value) {
    staged_.push_back(Staged{offset, payload_.IndexOf(value)});
  }

  Storage *storage_;
  Header *header_;
  Journal *journal_;
  FreeSpace *free_;
  StructureIndex *structures_;
  ChangeCounters *counters_;
  Batch *batch_ = nullptr;

  JournalPayload payload_;
  std::vector<Staged> staged_;
  std::vector<NewExtent> new_extents_;  // allocated, not yet written
  bool outside_ = false;
  bool bucket_edited_ = false;
  uint64_t bucket_ = 0;
  BucketHead head_;
  std::vector<Freed> freed_;  // in the order freed
  struct MergedRange {
    uint64_t begin, end;  // bytes
  };
  std::vector<MergedRange> merged_;
  std::vector<uint64_t> absorbed_;  // bytes: extents merged into others
  std::vector<uint64_t> gone_;  // bytes: units where the change removes a boundary

  bool failed_ = false;
  uint64_t committed_ = 0;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_CHANGE_H
