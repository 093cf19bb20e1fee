#include "native/storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kesh::native {

namespace {

// Growth of the file: at least this much, and at least 1/16 of its size,
// so that preallocation costs few system calls and wastes little.
constexpr uint64_t kMinGrowth = 256 * 1024;
constexpr uint64_t kGrowthRound = 64 * 1024;

}  // namespace

Status Storage::Map(bool shared, uint64_t reserve) {
  KESH_RETURN_IF_ERROR(
      map_.Map(file_.fd(), reserve, shared ? Mapping::Mode::kShared : Mapping::Mode::kPrivate));
  base_ = map_.data();
  reserve_ = reserve;
  return Status::Ok();
}

// A reader maps the file privately, and writable only so that the journal
// can be replayed into its own copy. After that nothing may write to the
// mapping.
Status Storage::ProtectReadOnly() { return map_.Protect(); }

Status Storage::Grow(uint64_t end, bool *flush_failed) {
  if (end > reserve_) return Status(KESH_ERR_DB_FULL);
  if (end <= size_) return Status::Ok();
  uint64_t target = std::max(end, size_ + std::max(kMinGrowth, size_ / 16));
  target = (target + kGrowthRound - 1) / kGrowthRound * kGrowthRound;
  target = std::min(target, reserve_);
  Status st = file_.Allocate(size_, target - size_);
  if (!st.ok() && target > end) {
    // Too little room for the generous step: try for just what is needed.
    target = end;
    st = file_.Allocate(size_, target - size_);
  }
  KESH_RETURN_IF_ERROR(st);
  // Without the sync flag, the new pages of a large step are mapped for
  // writing at once (about a tenth of an insert's time went to a page fault
  // for every new page of records); a small file, which may never fill its
  // step, is left to fault page by page. In sync mode the growth is flushed
  // instead, and the new pages must not all be dirty when it is.
  if (!sync_ && target - size_ > kMinGrowth) map_.PrefaultForWrite(size_, target - size_);
  size_ = target;
  if (sync_) {
    st = file_.SyncData();
    if (!st.ok() && flush_failed != nullptr) *flush_failed = true;
  }
  return st;
}

Status Storage::BeginPrivateView() {
  if (private_map_.data() == nullptr)
    KESH_RETURN_IF_ERROR(private_map_.Map(file_.fd(), reserve_, Mapping::Mode::kPrivate));
  base_ = private_map_.data();
  return Status::Ok();
}

void Storage::EndPrivateView() {
  base_ = map_.data();
  // Only the pages the batch copied need dropping, but they may lie
  // anywhere below the size; a range never touched costs nothing. Should
  // the kernel refuse, the view is mapped afresh at the next batch.
  if (!private_map_.DropPrivatePages(size_).ok()) private_map_.Unmap();
}

Status Storage::Truncate(uint64_t size) {
  KESH_RETURN_IF_ERROR(file_.Truncate(size));
  size_ = size;
  return Status::Ok();
}

void Storage::Close() {
  private_map_.Unmap();
  map_.Unmap();
  base_ = nullptr;
  file_.Close();
}

void Storage::SwapFile(Storage *other) {
  std::swap(file_, other->file_);
  private_map_.Unmap();
  map_.Unmap();
  map_.Swap(other->map_);
  base_ = map_.data();
  other->base_ = other->map_.data();
  std::swap(size_, other->size_);
  std::swap(reserve_, other->reserve_);
}

}  // namespace kesh::native
