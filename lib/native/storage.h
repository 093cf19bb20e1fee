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
//
// A writer with a batch open works on a second, private mapping of the
// same file (the batch's view): base() names it from BeginPrivateView to
// EndPrivateView, so that every part reading through base() sees the
// batch, while shared_base() (the journal, the change counters, what
// other handles and processes read) is untouched until the batch commits.
// The view is kept from batch to batch, so that the pages a batch copies
// (a bucket, the header) need not be copied again by the next one: every
// page the view holds a copy of is listed, and equals the file's page
// wherever a read may look (between batches: bytes a batch wrote in free
// space of its own may differ, and nothing reads them). So every write to
// the shared mapping outside a batch (SharedWritten) drops the view's copy
// of the pages it touches, an abort drops the pages the batch wrote, and
// past kMaxPrivatePages copies the whole view is dropped. Dropped pages
// show the file again at their next touch; the view stays mapped, so a
// pointer a fetch gave into it stays valid.
#ifndef KESH_NATIVE_STORAGE_H
#define KESH_NATIVE_STORAGE_H

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <utility>
#include <vector>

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
  char *shared_base() const { return map_.data(); }
  bool private_view() const { return base_ != map_.data(); }
  // Switches base() to the private view (mapped at its first use). Bytes
  // at or past `fresh` (the committed next block) are written through the
  // shared mapping even then (WriteBase): no other handle reads there, and
  // the view, which holds no copy of those pages, shows them as they are;
  // so the batch's new extents cost no copy of their pages.
  Status BeginPrivateView(uint64_t fresh);
  // Where a write of a byte at `offset` goes: the view, or the shared
  // mapping past the fresh line (a write that crosses it is split).
  char *WriteBase(uint64_t offset) const { return offset >= fresh_ ? map_.data() : base_; }
  uint64_t fresh() const { return fresh_; }
  // Copies n bytes to offset through WriteBase.
  void Write(uint64_t offset, const void *bytes, uint64_t n);
  // Switches base() back. The view wrote (at most) the byte ranges
  // `written` (begin, end pairs); committed: the file now holds the same
  // bytes there, and the view's copies are kept; else they are dropped.
  void EndPrivateView(const std::vector<std::pair<uint64_t, uint64_t>> &written, bool committed);
  // The same without the list: every copy is dropped. Allocates nothing.
  void EndPrivateViewDroppingAll() noexcept {
    base_ = map_.data();
    fresh_ = UINT64_MAX;
    DropAllPrivateCopies();
  }
  // Bytes [offset, offset + length) of the shared mapping are written (or
  // about to be) where the view may hold an older copy.
  void SharedWritten(uint64_t offset, uint64_t length) {
    if (!private_pages_.empty()) DropPrivateCopies(offset, length);
  }
  bool has_private_copies() const { return !private_pages_.empty(); }
  // The view's copies of the pages of [offset, offset + length) take the
  // file's bytes again (after a commit wrote there through the journal's
  // own fields, such as the applied sequence).
  void RefreshPrivateCopies(uint64_t offset, uint64_t length);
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
  void DropPrivateCopies(uint64_t offset, uint64_t length);
  void DropAllPrivateCopies() noexcept;

  // Copies the view may hold, at most: 256 MiB of 4 KiB pages (a batch of
  // the largest size copies about as much).
  static constexpr size_t kMaxPrivatePages = 65536;

  Mapping map_;
  Mapping private_map_;  // a batch's view; mapped at the first batch
  // The pages the view holds a copy of: one bit a page of the file.
  class PageSet {
   public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    bool Has(uint64_t p) const { return p / 64 < bits_.size() && (bits_[p / 64] >> (p % 64) & 1); }
    void Insert(uint64_t p) {
      if (p / 64 >= bits_.size()) bits_.resize(p / 64 + 1 + bits_.size() / 2);
      const uint64_t bit = uint64_t{1} << (p % 64);
      if (!(bits_[p / 64] & bit)) ++count_;
      bits_[p / 64] |= bit;
      end_ = std::max(end_, p + 1);
    }
    bool Erase(uint64_t p) {
      if (!Has(p)) return false;
      bits_[p / 64] &= ~(uint64_t{1} << (p % 64));
      --count_;
      return true;
    }
    void Clear() {
      std::fill(bits_.begin(), bits_.end(), 0);
      count_ = 0;
      end_ = 0;
    }
    // Pages below this one are the only ones that may be in the set.
    uint64_t end() const { return end_; }

   private:
    std::vector<uint64_t> bits_;
    size_t count_ = 0;
    uint64_t end_ = 0;
  };
  PageSet private_pages_;
  uint32_t page_shift_ = 12;
  uint64_t fresh_ = UINT64_MAX;  // page-aligned; UINT64_MAX: no view, or no line
  char *base_ = nullptr;
  std::atomic<uint64_t> size_{0};
  uint64_t reserve_ = 0;
  bool sync_ = false;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_STORAGE_H
