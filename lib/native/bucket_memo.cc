#include "native/bucket_memo.h"

#include <cstddef>

namespace kesh::native {

void BucketMemo::Resize(int rows) {
  size_ = rows;
  Reset();
}

void BucketMemo::Reset() {
  ready_ = false;
  rows_.clear();
}

int BucketMemo::Find(uint32_t addr, bool *hit) {
  if (!ready_) {
    rows_.assign(static_cast<std::size_t>(size_), Row());
    ready_ = true;
  }
  const int slot = Slot(addr);
  *hit = rows_[slot].address == int64_t{addr};
  return slot;
}

void BucketMemo::Fill(int row, uint32_t addr) {
  rows_[row] = Row();
  rows_[row].address = int64_t{addr};
}

void BucketMemo::Forget(uint32_t addr) {
  if (!ready_) return;
  const int slot = Slot(addr);
  if (rows_[slot].address == int64_t{addr}) rows_[slot] = Row();
}

}  // namespace kesh::native
