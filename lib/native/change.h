// Change: one change to an open native database, built in memory, then
// committed as one journal record or aborted (journal.h).
//
// The parts that change the file (stores, deletes, splits, free space)
// build it: after-images of live structures (Put, PutRow, and the head of
// the one bucket a change edits), bytes written to free space outside the
// journal (NoteOutsideWrite), growth of the file, and the extents the
// change frees. Commit gives the freed extents to free space, adds the
// edited bucket head, the header's rewritten avail slots and the header
// itself, makes a checkpoint first when the record must start a new epoch,
// seals the record, flushes it in sync mode, and copies every after-image
// in place.
//
// An extent a change frees is used by the committed state until the record
// is sealed, so the same change must not hand it out again: the change
// keeps what it frees to itself, and free space sees it only at commit,
// after every allocation of the change.
//
// A flush that fails puts the handle into the failed state: the kernel may
// have dropped pages it could not write, so no later change could be
// trusted to reach the disk, and every change is refused from then on.
//
// Abort forgets the change: the committed state is untouched (only free
// space may have been written), so the in-memory header and the header's
// avail table are read back from the file.
#ifndef KESH_NATIVE_CHANGE_H
#define KESH_NATIVE_CHANGE_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "native/bucket.h"
#include "native/free_space.h"
#include "native/header.h"
#include "native/journal.h"
#include "native/journal_record.h"
#include "native/storage.h"
#include "native/structure_index.h"

namespace kesh::native {

class Change {
 public:
  Change(Storage *storage, Header *header, Journal *journal, FreeSpace *free_space,
         StructureIndex *structures)
      : storage_(storage),
        header_(header),
        journal_(journal),
        free_(free_space),
        structures_(structures) {}
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;

  // Whether the handle refuses changes after a failed flush.
  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }
  // Changes committed through this handle.
  uint64_t committed() const { return committed_; }

  void Begin();

  // After-images, copied in place once the record is sealed.
  void Put(uint32_t offset, const void *bytes, uint32_t length) {
    payload_.Put(offset, bytes, length);
  }
  // Where to write `length` bytes of an after-image at offset.
  char *PutSpace(uint32_t offset, uint32_t length) { return payload_.PutSpace(offset, length); }
  void PutRow(uint32_t bucket, uint32_t slot, Row row) {
    EncodeRow(row, payload_.PutSpace(bucket + RowOffset(slot), kRowSize));
  }
  // The head of the one bucket the change edits, decoded from the file
  // now, for the caller to change; journalled at commit, with the extents
  // freed into it.
  BucketHead *EditBucketHead(uint32_t bucket);

  // Bytes were written to free space outside the journal: the record must
  // start a new epoch (in sync mode after a flush of the whole file).
  void NoteOutsideWrite() { outside_ = true; }
  // Grows the file (Storage::Grow); a failed flush of the growth fails
  // the handle.
  Status Grow(uint64_t end);

  // An extent the change frees, given to free space at commit: into the
  // edited bucket's table while it has room, or into the header's.
  void FreeFromBucket(uint32_t address, uint32_t size) {
    freed_.push_back(Freed{address, size, true});
  }
  void Free(uint32_t address, uint32_t size) { freed_.push_back(Freed{address, size, false}); }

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
  // durable, then the next epoch is written into the header in place and
  // made durable too; after that no record of the old epoch can be applied
  // again, and the ring may be overwritten from its start.
  Status Checkpoint();

 private:
  struct Freed {
    uint32_t address;
    uint32_t size;
    bool from_bucket;
  };

  Status Fail(Status why, bool sealed);
  void Forget();  // drops what was built, in memory only

  Storage *storage_;
  Header *header_;
  Journal *journal_;
  FreeSpace *free_;
  StructureIndex *structures_;

  JournalPayload payload_;
  bool outside_ = false;
  bool bucket_edited_ = false;
  uint32_t bucket_ = 0;
  BucketHead head_;
  std::vector<Freed> freed_;  // in the order freed

  bool failed_ = false;
  uint64_t committed_ = 0;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_CHANGE_H
