/*
 * Maps a bucket address to the single row it may occupy, allocating the rows only at the first
 * Find after a Resize or Reset.
 */
#include "native/bucket_cache.h"

#include <cstddef>

namespace kesh::native {

void BucketCache::Resize(int rows) {
  size_ = rows;
  Reset();
}

void BucketCache::Reset() {
  ready_ = false;
  rows_.clear();
  checked_.clear();
}

int BucketCache::Find(uint32_t addr, bool *hit) {
  if (!ready_) {
    rows_.assign(static_cast<std::size_t>(size_), kesh_cache_row{-1, 0, -1});
    checked_.assign(static_cast<std::size_t>(size_), 0);
    ready_ = true;
  }
  int slot = Slot(addr);
  *hit = rows_[slot].address == static_cast<int>(addr);
  return slot;
}

// Indexes without a range check, so row must come from a Find made since the last Resize or Reset.
void BucketCache::Fill(int row, uint32_t addr) {
  rows_[row] = kesh_cache_row{static_cast<int>(addr), 0, -1};
  checked_[row] = 0;
}

void BucketCache::Forget(uint32_t addr) {
  if (!ready_) return;
  int slot = Slot(addr);
  if (rows_[slot].address == static_cast<int>(addr)) {
    rows_[slot] = kesh_cache_row{-1, 0, -1};
    checked_[slot] = 0;
  }
}

}  // namespace kesh::native
