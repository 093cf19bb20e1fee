#include "native/storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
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
  page_shift_ = static_cast<uint32_t>(std::countr_zero(static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))));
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

Status Storage::BeginPrivateView(uint64_t fresh) {
  if (private_map_.data() == nullptr)
    KESH_RETURN_IF_ERROR(private_map_.Map(file_.fd(), reserve_, Mapping::Mode::kPrivate));
  const uint64_t page = uint64_t{1} << page_shift_;
  fresh_ = (fresh + page - 1) & ~(page - 1);
  // Copies kept from earlier batches past the line (next block has come
  // down since) would hide the writes made there through the shared
  // mapping.
  const uint64_t end = private_pages_.end() << page_shift_;
  if (end > fresh_) DropPrivateCopies(fresh_, end - fresh_);
  base_ = private_map_.data();
  return Status::Ok();
}

void Storage::Write(uint64_t offset, const void *bytes, uint64_t n) {
  const char *src = static_cast<const char *>(bytes);
  if (offset < fresh_ && n > fresh_ - offset) {
    const uint64_t below = fresh_ - offset;
    std::memcpy(base_ + offset, src, below);
    std::memcpy(map_.data() + fresh_, src + below, n - below);
    return;
  }
  std::memcpy(WriteBase(offset) + offset, src, n);
}

void Storage::EndPrivateView(const std::vector<std::pair<uint64_t, uint64_t>> &written,
                             bool committed) {
  base_ = map_.data();
  // Pages past the fresh line were written through the shared mapping:
  // the view holds no copy of them.
  const uint64_t fresh_page = fresh_ >> page_shift_;
  fresh_ = UINT64_MAX;
  for (const auto &[begin, end] : written)
    for (uint64_t p = begin >> page_shift_;
         begin < end && p <= (end - 1) >> page_shift_ && p < fresh_page; ++p)
      private_pages_.Insert(p);
  if (!committed)
    for (const auto &[begin, end] : written)
      if (begin < end) DropPrivateCopies(begin, end - begin);
  if (private_pages_.size() > kMaxPrivatePages) DropAllPrivateCopies();
}

void Storage::DropPrivateCopies(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  const uint64_t first = offset >> page_shift_, last = (offset + length - 1) >> page_shift_;
  for (uint64_t p = first; p <= last && !private_pages_.empty(); ++p) {
    if (!private_pages_.Erase(p)) continue;
    // Should the kernel refuse, the copy stays: the whole view goes.
    if (::madvise(private_map_.data() + (p << page_shift_), uint64_t{1} << page_shift_,
                  MADV_DONTNEED) != 0) {
      DropAllPrivateCopies();
      return;
    }
  }
}

void Storage::RefreshPrivateCopies(uint64_t offset, uint64_t length) {
  const uint64_t page = uint64_t{1} << page_shift_;
  for (uint64_t p = offset >> page_shift_; length > 0 && p <= (offset + length - 1) >> page_shift_;
       ++p)
    if (private_pages_.Has(p) && (p + 1) * page <= size())
      std::memcpy(private_map_.data() + p * page, map_.data() + p * page, page);
}

void Storage::DropAllPrivateCopies() noexcept {
  private_pages_.Clear();
  // Should the kernel refuse, the view is mapped afresh at the next batch.
  if (!private_map_.DropPrivatePages(size()).ok()) private_map_.Unmap();
}

Status Storage::Truncate(uint64_t size) {
  KESH_RETURN_IF_ERROR(file_.Truncate(size));
  size_.store(size, std::memory_order_relaxed);
  return Status::Ok();
}

void Storage::Close() {
  private_pages_.Clear();
  private_map_.Unmap();
  map_.Unmap();
  base_ = nullptr;
  file_.Close();
}

void Storage::SwapFile(Storage *other) {
  std::swap(file_, other->file_);
  // The view of the old file is of no use (a reorganize runs outside any
  // batch); the old shared mapping goes with `other`, which a reading
  // thread may still use.
  private_pages_.Clear();
  private_map_.Unmap();
  map_.Swap(other->map_);
  std::swap(base_, other->base_);
  const uint64_t mine = size();
  size_.store(other->size(), std::memory_order_relaxed);
  other->size_.store(mine, std::memory_order_relaxed);
  std::swap(reserve_, other->reserve_);
}

}  // namespace kesh::native
