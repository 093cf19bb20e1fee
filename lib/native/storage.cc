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

Status Storage::Map(MapKind kind, uint64_t reserve) {
  const Mapping::Mode mode = kind == MapKind::kWriter   ? Mapping::Mode::kShared
                             : kind == MapKind::kReader ? Mapping::Mode::kSharedReadOnly
                                                        : Mapping::Mode::kPrivate;
  KESH_RETURN_IF_ERROR(map_.Map(file_.fd(), reserve, mode));
  base_ = map_.data();
  reserve_ = reserve;
  return Status::Ok();
}

Status Storage::Grow(uint64_t end, bool *flush_failed) {
  if (end > reserve_) return Status(KESH_ERR_DB_FULL);
  const uint64_t now = size();
  if (end <= now) return Status::Ok();
  uint64_t target = std::max(end, now + std::max(kMinGrowth, now / 16));
  target = (target + kGrowthRound - 1) / kGrowthRound * kGrowthRound;
  target = std::min(target, reserve_);
  Status st = file_.Allocate(now, target - now);
  if (!st.ok() && target > end) {
    // Too little room for the generous step: try for just what is needed.
    target = end;
    st = file_.Allocate(now, target - now);
  }
  KESH_RETURN_IF_ERROR(st);
  // Without the sync flag, the new pages of a large step are mapped for
  // writing at once (about a tenth of an insert's time went to a page fault
  // for every new page of records); a small file, which may never fill its
  // step, is left to fault page by page. In sync mode the growth is flushed
  // instead, and the new pages must not all be dirty when it is.
  if (!sync_ && target - now > kMinGrowth) map_.PrefaultForWrite(now, target - now);
  size_.store(target, std::memory_order_relaxed);
  if (sync_) {
    st = file_.SyncData();
    if (!st.ok() && flush_failed != nullptr) *flush_failed = true;
  }
  return st;
}

Status Storage::Truncate(uint64_t size) {
  KESH_RETURN_IF_ERROR(file_.Truncate(size));
  size_.store(size, std::memory_order_relaxed);
  return Status::Ok();
}

void Storage::Close() {
  map_.Unmap();
  base_ = nullptr;
  file_.Close();
}

void Storage::SwapFile(Storage *other) {
  std::swap(file_, other->file_);
  map_.Swap(other->map_);
  std::swap(base_, other->base_);
  const uint64_t mine = size();
  size_.store(other->size(), std::memory_order_relaxed);
  other->size_.store(mine, std::memory_order_relaxed);
  std::swap(reserve_, other->reserve_);
}

}  // namespace kesh::native
