/*
 * Keeps bucket addresses, hashes and check marks in atomic rows that threads share. Find only
 * reports a miss; Fill claims the row. Both load the table pointer once and stay on that table,
 * even if Resize publishes another meanwhile.
 */
#include "native/bucket_memo.h"

#include <cstddef>

namespace kesh::native {

void BucketMemo::Resize(int rows) {
  auto t = std::make_unique<Table>();
  t->size = rows;
  t->rows = std::make_unique<Row[]>(static_cast<std::size_t>(rows));
  Table *raw = t.get();
  tables_.push_back(std::move(t));
  size_.store(rows, std::memory_order_relaxed);
  ready_.store(false, std::memory_order_relaxed);
  // The release store pairs with the acquire load in table(), so a thread that sees the new
  // pointer also sees its rows built.
  current_.store(raw, std::memory_order_release);
}

void BucketMemo::Reset() {
  ready_.store(false, std::memory_order_relaxed);
  const Table *t = table();
  for (int i = 0; i < t->size; ++i) {
    t->rows[i].address.store(-1, std::memory_order_relaxed);
    t->rows[i].data_hash.store(-1, std::memory_order_relaxed);
    t->rows[i].checked.store(-1, std::memory_order_relaxed);
  }
}

int BucketMemo::Find(uint32_t addr, bool *hit) {
  if (!ready()) ready_.store(true, std::memory_order_relaxed);
  const Table *t = table();
  const int slot = Slot(t, addr);
  *hit = t->rows[slot].address.load(std::memory_order_relaxed) == int64_t{addr};
  return slot;
}

void BucketMemo::Fill(int row, uint32_t addr) {
  const Table *t = table();
  // A row found before a Resize may lie past the new end: row 150 is ignored once the size is 100.
  if (row < 0 || row >= t->size) return;
  // checked is left alone: if it still holds 800, checked(row, 1600) stays false after a fill with
  // 1600.
  t->rows[row].data_hash.store(-1, std::memory_order_relaxed);
  t->rows[row].address.store(int64_t{addr}, std::memory_order_relaxed);
}

void BucketMemo::Forget(uint32_t addr) {
  const Table *t = table();
  const int slot = Slot(t, addr);
  if (t->rows[slot].address.load(std::memory_order_relaxed) == int64_t{addr}) {
    t->rows[slot].address.store(-1, std::memory_order_relaxed);
    t->rows[slot].data_hash.store(-1, std::memory_order_relaxed);
    t->rows[slot].checked.store(-1, std::memory_order_relaxed);
  }
}

BucketMemo::RowView BucketMemo::RowAt(int i) const {
  const Table *t = table();
  RowView v;
  if (i < 0 || i >= t->size) return v;
  // Separate loads, so address and hash may come from different fills.
  v.address = t->rows[i].address.load(std::memory_order_relaxed);
  v.data_hash = t->rows[i].data_hash.load(std::memory_order_relaxed);
  return v;
}

}  // namespace kesh::native
