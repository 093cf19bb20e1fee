#include "native/walk.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/hash.h"

namespace kesh::native {

namespace {

// Rows ahead of the current one whose records a walk prefetches.
constexpr uint32_t kPrefetchRows = 8;

}  // namespace

// Finds the first used row at or after (entry's bucket, row), moving on to
// the following buckets in directory order.
Status Walk::ScanFrom(uint32_t entry, uint32_t row, uint64_t changes, RecordRef *out, bool *found) {
  const Header &h = *header_;
  const char *base = storage_->base();
  const uint32_t entries = h.dir_entries();
  while (entry < entries) {
    uint32_t a = 0;
    KESH_RETURN_IF_ERROR(lookup_->LoadBucket(entry, true, &a));
    const char *b = base + a;
    for (; row < h.bucket_elems; ++row) {
      const Row r = ReadRow(b, row);
      if (r.empty()) continue;
      KESH_RETURN_IF_ERROR(
          DecodeRecord(base, r.address, h.data_start(), h.next_block, damage_, out));
      if (RowHash(out->key, out->key_size) != r.hash)
        return Damaged(damage_, "record key does not match its row's hash", a + RowOffset(row));
      // A walk reads the records of a bucket in row order, at scattered
      // addresses: asking for those of the next few rows now lets their
      // cache misses overlap instead of costing one full miss per call.
      // Rows up to ahead_ were asked for by earlier steps.
      if (!valid_ || entry_ != entry || ahead_ < row) ahead_ = row;
      const uint32_t ahead_end = std::min(row + kPrefetchRows, h.bucket_elems - 1);
      for (uint32_t k = ahead_ + 1; k <= ahead_end; ++k) {
        const Row next = ReadRow(b, k);
        if (!next.empty() && next.address < h.next_block) __builtin_prefetch(base + next.address);
      }
      ahead_ = std::max(ahead_, ahead_end);
      valid_ = true;
      changes_ = changes;
      entry_ = entry;
      row_ = row;
      key_at_ = static_cast<uint32_t>(out->key - base);
      key_size_ = out->key_size;
      *found = true;
      return Status::Ok();
    }
    const DirRun run = RunOf(entry, DecodeU32(b + kBOffBits), h.dir_bits);
    entry = run.first + run.count;
    row = 0;
  }
  valid_ = false;
  *found = false;
  return Status::Ok();
}

Status Walk::First(uint64_t changes, RecordRef *out, bool *found) {
  return ScanFrom(0, 0, changes, out, found);
}

Status Walk::Next(const char *key, uint32_t key_size, uint64_t changes, RecordRef *out,
                  bool *found) {
  // The key returned last: go on from where the walk stopped. (With no
  // change since, the key's bytes are still where it was read.)
  if (valid_ && changes_ == changes && key_size == key_size_ &&
      std::memcmp(key, storage_->base() + key_at_, key_size) == 0)
    return ScanFrom(entry_, row_ + 1, changes, out, found);
  Location loc;
  KESH_RETURN_IF_ERROR(lookup_->Locate(key, key_size, RowHash(key, key_size), false, &loc));
  if (!loc.found) {
    *found = false;
    return Status::Ok();
  }
  return ScanFrom(loc.entry, loc.slot + 1, changes, out, found);
}

}  // namespace kesh::native
