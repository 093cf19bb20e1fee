// BucketMemo: what the handle remembers of the buckets it read recently, in
// a direct-mapped table (the "bucket cache" of the inspection view and of
// KESH_OPT_CACHESIZE).
//
// The file is mapped, so no bucket's bytes are ever copied: a row of the
// memo holds a bucket's address, whether its head was checked (CheckBucket
// and its depth against its run) since the row was filled, so that it need
// not be checked again, and the hash value of the last record read through
// it. The table is set up at the first bucket read, with the size the
// caller chose (default 100).
#ifndef KESH_NATIVE_BUCKET_MEMO_H
#define KESH_NATIVE_BUCKET_MEMO_H

#include <cstdint>
#include <vector>

namespace kesh::native {

class BucketMemo {
 public:
  static constexpr int kDefaultSize = 100;
  static constexpr int kMaxSize = 1 << 20;

  struct Row {
    // The bucket's; -1, which no u32 read from the file can be: empty.
    int64_t address = -1;
    int32_t data_hash = -1;  // of the last record read through the row; -1: none
    bool checked = false;
  };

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
    return ready_ && row >= 0 && row < size_ && rows_[row].address == int64_t{addr};
  }
  void SetDataHash(int row, uint32_t hash) { rows_[row].data_hash = static_cast<int32_t>(hash); }
  // Whether the bucket's head was checked since the row was filled.
  bool checked(int row) const { return rows_[row].checked; }
  void SetChecked(int row) { rows_[row].checked = true; }

  // Every row, or none before the table is set up.
  const std::vector<Row> &rows() const { return rows_; }

 private:
  int Slot(uint32_t addr) const {
    return static_cast<int>((static_cast<uint64_t>(addr >> 3) * 2654435761u) % size_);
  }

  bool ready_ = false;
  int size_ = kDefaultSize;
  std::vector<Row> rows_;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_BUCKET_MEMO_H
