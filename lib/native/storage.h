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
// at once; a reader's is shared and read-only, so it sees the writer's
// stores as they are made (docs/concurrency.md says how it reads them).
#ifndef KESH_NATIVE_STORAGE_H
#define KESH_NATIVE_STORAGE_H

#include <atomic>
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
  Status ReadSize() {
    uint64_t size = 0;
    Status st = file_.Size(&size);
    if (st.ok()) size_.store(size, std::memory_order_relaxed);
    return st;
  }
  // Reserves `reserve` bytes of address space over the file: a writer's
  // shared and writable, a reader's shared and read-only, an overlay's
  // private (reader.h).
  enum class MapKind { kWriter, kReader, kPrivate };
  Status Map(MapKind kind, uint64_t reserve);
  // A private mapping's own pages dropped (Mapping::MapPrivateAgain).
  Status MapPrivateAgain() { return map_.MapPrivateAgain(file_.fd()); }

  char *base() const { return base_; }
  // Bytes the file has (>= next block). Atomic: a reading thread of the
  // writer's handle may ask while the writer grows the file.
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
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
  // Swaps file, mapping and size with other (the mode stays): a handle
  // moving to a reorganized file, the old one (still mapped, since a
  // thread may be reading it) left in other. Allocates nothing.
  void SwapFile(Storage *other);

 private:
  File file_;
  Mapping map_;
  char *base_ = nullptr;
  std::atomic<uint64_t> size_{0};
  uint64_t reserve_ = 0;
  bool sync_ = false;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_STORAGE_H
