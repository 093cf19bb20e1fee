// Storage: the file of an open native database and the mapping every other
// part reads and writes it through; how the file grows, and its flushes.
//
// The whole range the file's unit can address (2^31 units: 64 GiB at 32
// bytes a unit, 1 TiB at 512) is reserved once, so the base address never
// moves while the file grows and pointers into the mapping stay valid for
// the life of the handle. Only bytes below size() may be touched: Grow
// allocates space in the file (posix_fallocate, or zeros) before anything
// is stored there, so a full disk is an error code and never SIGBUS.
//
// A writer's mapping is shared, so every store is in the operating system
// at once; a reader's is private (it replays the journal into its own copy)
// and read-only once that is done.
//
// A writer with a batch open works on a second, private mapping of the
// same file (the batch's view): base() names it from BeginPrivateView to
// EndPrivateView, so that every part reading through base() sees the
// batch, while shared_base() (the journal, the change counters, what
// other handles and processes read) is untouched until the batch commits.
// Ending the view drops its pages rather than unmapping it, so a pointer
// a fetch gave into it stays valid: the pages show the file again, which
// after a commit holds the same bytes.
#ifndef KESH_NATIVE_STORAGE_H
#define KESH_NATIVE_STORAGE_H

#include <cstdint>

#include "common/file.h"
#include "common/mapping.h"
#include "common/status.h"

namespace kesh::native {

class Storage {
 public:
  // The open, locked file. sync: the handle was opened with KESH_OPEN_SYNC.
  File &file() { return file_; }
  const File &file() const { return file_; }
  void set_sync(bool sync) { sync_ = sync; }
  bool sync() const { return sync_; }

  // Learns the file's size (at open).
  Status ReadSize() { return file_.Size(&size_); }
  // Reserves `reserve` bytes of address space over the file.
  Status Map(bool shared, uint64_t reserve);
  // Makes a reader's mapping read-only, so that a stray write faults
  // instead of going unseen.
  Status ProtectReadOnly();

  char *base() const { return base_; }
  char *shared_base() const { return map_.data(); }
  bool private_view() const { return base_ != map_.data(); }
  // Switches base() to the private view (mapped at its first use).
  Status BeginPrivateView();
  // Drops the private view's pages and switches base() back.
  void EndPrivateView();
  uint64_t size() const { return size_; }          // bytes the file has (>= next block)
  uint64_t reserved() const { return reserve_; }  // bytes the mapping can reach

  // Makes the file hold at least `end` bytes (at most the reservation):
  // grown in steps (at least 256 KiB or 1/16 of the file) so that
  // preallocation costs few system calls. In sync mode the new length is
  // flushed at once, since records journalled later may lie in the new
  // space; a failure of that flush sets *flush_failed.
  Status Grow(uint64_t end, bool *flush_failed = nullptr);
  // msync of the pages holding [offset, offset + length).
  Status Flush(uint64_t offset, uint64_t length) { return map_.Sync(offset, length); }
  // fdatasync of the whole file.
  Status FlushAll() { return file_.SyncData(); }
  Status Truncate(uint64_t size);

  // Unmaps and closes (the lock goes with the descriptor).
  void Close();
  // Takes other's file, mapping and size (the mode stays), and leaves it
  // this one's file to close, this mapping being dropped: a reorganize's
  // handle moving to its new file. Allocates nothing.
  void SwapFile(Storage *other);

 private:
  File file_;
  Mapping map_;
  Mapping private_map_;  // a batch's view; mapped at the first batch
  char *base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t reserve_ = 0;
  bool sync_ = false;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_STORAGE_H
