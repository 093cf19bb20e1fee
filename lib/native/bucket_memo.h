// BucketMemo: what the handle remembers of the buckets it read recently, in
// a direct-mapped table (the "bucket cache" of the inspection view and of
// KESH_OPT_CACHESIZE).
//
// The file is mapped, so no bucket's bytes are ever copied: a row of the
// memo holds a bucket's address, the address whose head was last checked
// (CheckBucket and its depth against its run) through the row, so that it
// need not be checked again while the row holds it, and the hash value of
// the last record read through it. The table is allocated when the handle
// is made or resized, and counts as set up (the view shows it) from the
// first bucket read.
//
// Threads: the fields are relaxed atomics. Reading threads of one handle
// fill rows and set hash values as they go, so what a row shows is
// informational (last one wins); the one thing a change trusts, that a
// bucket's head was checked, is tied to the address it was checked for,
// so a row another thread filled meanwhile is checked again, never
// trusted by mistake. Resize replaces the table: the caller holds the
// handle's mutex, and the old table is kept until the memo is destroyed,
// since a reading thread may still hold a row of it.
#ifndef KESH_NATIVE_BUCKET_MEMO_H
#define KESH_NATIVE_BUCKET_MEMO_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesh::native {

class BucketMemo {
 public:
  static constexpr int kDefaultSize = 100;
  static constexpr int kMaxSize = 1 << 20;

  // A row as the view shows it.
  struct RowView {
    int64_t address = -1;    // -1, which no u32 read from the file can be: empty
    int32_t data_hash = -1;  // of the last record read through the row; -1: none
  };

  BucketMemo() { Resize(kDefaultSize); }

  bool ready() const { return ready_.load(std::memory_order_relaxed); }
  int size() const { return size_.load(std::memory_order_relaxed); }
  void Resize(int rows);  // drops every row
  void Reset();           // drops every row, keeps the size

  // The row for address addr; the table counts as set up from now on.
  // *hit tells whether the row already held addr.
  int Find(uint32_t addr, bool *hit);
  void Fill(int row, uint32_t addr);
  void Forget(uint32_t addr);
  // Whether row (any value) is a row of the table holding addr.
  bool Holds(int row, uint32_t addr) const {
    const Table *t = table();
    return ready() && row >= 0 && row < t->size &&
           t->rows[row].address.load(std::memory_order_relaxed) == int64_t{addr};
  }
  void SetDataHash(int row, uint32_t hash) {
    const Table *t = table();
    if (row >= 0 && row < t->size)
      t->rows[row].data_hash.store(static_cast<int32_t>(hash), std::memory_order_relaxed);
  }
  // Whether the head of the bucket at addr was checked through row since
  // the row was filled with addr.
  bool checked(int row, uint32_t addr) const {
    const Table *t = table();
    return row >= 0 && row < t->size &&
           t->rows[row].checked.load(std::memory_order_relaxed) == int64_t{addr};
  }
  void SetChecked(int row, uint32_t addr) {
    const Table *t = table();
    if (row >= 0 && row < t->size) t->rows[row].checked.store(int64_t{addr}, std::memory_order_relaxed);
  }

  // Row i as it reads now (i < size()).
  RowView RowAt(int i) const;

 private:
  struct Row {
    std::atomic<int64_t> address{-1};
    std::atomic<int32_t> data_hash{-1};
    std::atomic<int64_t> checked{-1};
  };
  struct Table {
    int size;
    std::unique_ptr<Row[]> rows;
  };
  const Table *table() const { return current_.load(std::memory_order_acquire); }
  int Slot(const Table *t, uint32_t addr) const {
    return static_cast<int>((static_cast<uint64_t>(addr >> 3) * 2654435761u) % t->size);
  }

  std::atomic<bool> ready_{false};
  std::atomic<int> size_{kDefaultSize};
  std::atomic<Table *> current_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // the current one last
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_BUCKET_MEMO_H
