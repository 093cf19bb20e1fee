// The bucket cache: a direct-mapped table of the buckets read recently.
//
// The file is mapped, so a bucket's bytes are never copied; what a cache
// row keeps is that the bucket at this address has been checked
// (CheckBucket, see checked()) and need not be checked again, plus the hash value of the
// last record read through it. The table is set up at the first bucket
// read, with the size the caller chose (KESH_OPT_CACHESIZE, default 100).
// The rows are kesh_cache_row records so that the inspection view can show
// them as they are.
#ifndef KESH_NATIVE_BUCKET_CACHE_H
#define KESH_NATIVE_BUCKET_CACHE_H

#include <cstdint>
#include <vector>

#include <kesh/view.h>

namespace kesh::native {

class BucketCache {
 public:
  static constexpr int kDefaultSize = 100;
  static constexpr int kMaxSize = 1 << 20;

  bool ready() const { return ready_; }
  int size() const { return size_; }
  void Resize(int rows);  // drops every row
  void Reset();           // drops every row, keeps the size

  // The row for address addr; sets the table up on first use. *hit tells
  // whether the row already held addr.
  int Find(uint32_t addr, bool *hit);
  void Fill(int row, uint32_t addr);
  void Forget(uint32_t addr);
  // Whether row (any value) is a row of the table holding addr.
  bool Holds(int row, uint32_t addr) const {
    return ready_ && row >= 0 && row < size_ && rows_[row].address == static_cast<int>(addr);
  }
  void SetDataHash(int row, uint32_t hash) { rows_[row].data_hash = static_cast<int>(hash); }
  void SetChanged(int row, bool changed) { rows_[row].changed = changed ? 1 : 0; }
  // Whether the bucket's head was checked since the row was filled.
  bool checked(int row) const { return checked_[row] != 0; }
  void SetChecked(int row) { checked_[row] = 1; }

  const kesh_cache_row *rows() const { return ready_ ? rows_.data() : nullptr; }
  const kesh_cache_row *row(int i) const { return ready_ && i >= 0 ? &rows_[i] : nullptr; }

 private:
  int Slot(uint32_t addr) const {
    return static_cast<int>((static_cast<uint64_t>(addr >> 3) * 2654435761u) % size_);
  }

  bool ready_ = false;
  int size_ = kDefaultSize;
  std::vector<kesh_cache_row> rows_;
  std::vector<char> checked_;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_BUCKET_CACHE_H
