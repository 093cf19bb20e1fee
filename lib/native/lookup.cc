#include "native/lookup.h"

#include <cstring>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"

namespace kesh::native {

Status Lookup::LoadBucket(uint32_t entry, bool need_head, uint64_t *offset) {
  const Header &h = *header_;
  const char *base = storage_->base();
  const uint32_t a = DirEntry(base, h, entry);
  // The current bucket again (a change after a lookup of the same key): its
  // memo row is known, and no search is needed.
  const int current_row = current_memo_row();
  if (a == current_bucket() && memo_.Holds(current_row, a) &&
      (!need_head || memo_.checked(current_row, a))) {
    current_entry_.store(static_cast<int>(entry), std::memory_order_relaxed);
    *offset = h.Bytes(a);
    return Status::Ok();
  }
  bool hit;
  const int row = memo_.Find(a, &hit);
  if (!hit) {
    if (a < h.data_start() || !RangeInside(a, h.bucket_size, h.next_block))
      return Damaged(damage_, "directory entry outside the used file",
                     h.dir_entries_offset() + 4ull * entry);
    if (row == current_memo_row()) ClearCurrent();  // its row is taken
    memo_.Fill(row, a);
  }
  if (need_head && !memo_.checked(row, a)) {
    KESH_RETURN_IF_ERROR(CheckBucket(base + h.Bytes(a), h.Bytes(a), h, damage_));
    if (!DepthFitsRun(base, h, entry, DecodeU32(base + h.Bytes(a) + kBOffBits), a))
      return Damaged(damage_, "bucket depth does not fit its directory run",
                     h.Bytes(a) + kBOffBits);
    memo_.SetChecked(row, a);
  }
  current_entry_.store(static_cast<int>(entry), std::memory_order_relaxed);
  current_bucket_.store(a, std::memory_order_relaxed);
  current_row_.store(row, std::memory_order_relaxed);
  *offset = h.Bytes(a);
  return Status::Ok();
}

Status Lookup::Locate(const char *key, uint32_t key_size, uint32_t hash, bool for_change,
                      Location *loc) {
  const Header &h = *header_;
  const char *base = storage_->base();
  loc->entry = DirIndex(hash, h.dir_bits);
  const uint32_t elems = h.bucket_elems;
  // Ask for the key's home row before the bucket's head is read (a change
  // checks the head first): the two cache misses then overlap.
  const uint32_t guess = DirEntry(base, h, loc->entry);
  if (RangeInside(guess, h.bucket_size, h.next_block))
    __builtin_prefetch(base + h.Bytes(guess) + RowOffset(hash % elems));
  KESH_RETURN_IF_ERROR(LoadBucket(loc->entry, for_change, &loc->bucket));
  const char *b = base + loc->bucket;
  uint32_t i = hash % elems;
  for (uint32_t probes = 0; probes < elems; ++probes) {
    const Row r = ReadRow(b, i);
    if (r.empty()) {
      loc->slot = i;
      loc->found = false;
      return Status::Ok();
    }
    if (r.hash == hash) {
      // A record of the usual sizes spans two or three cache lines: ask
      // for the second with the first, so that the key's comparison and
      // the content's copy or overwrite do not wait on two misses in turn.
      if (r.address < h.next_block) __builtin_prefetch(base + h.Bytes(r.address) + 64);
      RecordRef rec;
      KESH_RETURN_IF_ERROR(DecodeRecord(base, h, r.address, damage_, &rec));
      if (rec.key_size == key_size && std::memcmp(rec.key, key, key_size) == 0) {
        loc->slot = i;
        loc->found = true;
        loc->record = rec;
        memo_.SetDataHash(current_memo_row(), hash);
        return Status::Ok();
      }
    }
    i = (i + 1 == elems) ? 0 : i + 1;
  }
  // Every row is used: the key is absent and there is no room.
  loc->slot = elems;
  loc->found = false;
  return Status::Ok();
}

Status Lookup::Select(uint32_t entry) {
  uint64_t a = 0;
  Status st =
      entry < header_->dir_entries() ? LoadBucket(entry, true, &a) : Status(KESH_ERR_BAD_ARG);
  // The bucket asked for is not current, and the one before no longer is:
  // the view shows none rather than an old one as the new.
  if (!st.ok()) ClearCurrent();
  return st;
}

void Lookup::NoteRead(uint32_t entry, uint32_t bucket, bool found, uint32_t hash) {
  bool hit;
  const int row = memo_.Find(bucket, &hit);
  if (!hit) memo_.Fill(row, bucket);
  if (found) memo_.SetDataHash(row, hash);
  current_entry_.store(static_cast<int>(entry), std::memory_order_relaxed);
  current_bucket_.store(bucket, std::memory_order_relaxed);
  current_row_.store(row, std::memory_order_relaxed);
}

Status Lookup::ResizeMemo(int rows) {
  if (rows < 1 || rows > BucketMemo::kMaxSize) return Status(KESH_ERR_OPTION_VALUE);
  memo_.Resize(rows);
  ClearCurrent();
  return Status::Ok();
}

}  // namespace kesh::native
