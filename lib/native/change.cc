#include "native/change.h"

#include <cstring>

#include "common/coding.h"

namespace kesh::native {

void Change::Begin() {
  Forget();
  free_->BeginChange();
}

void Change::Forget() {
  payload_.Clear();
  outside_ = false;
  bucket_edited_ = false;
  freed_.clear();
}

BucketHead *Change::EditBucketHead(uint32_t bucket) {
  bucket_ = bucket;
  bucket_edited_ = true;
  DecodeBucketHead(storage_->base() + bucket, &head_);
  return &head_;
}

Status Change::Grow(uint64_t end) {
  bool flush_failed = false;
  Status st = storage_->Grow(end, &flush_failed);
  if (flush_failed) failed_ = true;
  return st;
}

Status Change::Commit() {
  for (const Freed &f : freed_) {
    Status st = free_->Release(this, f.from_bucket && bucket_edited_ ? &head_ : nullptr,
                               AvailEntry{f.size, f.address});
    if (!st.ok()) {
      Abort();
      return st;
    }
  }
  if (bucket_edited_) {
    char head[kBucketHeaderSize];
    EncodeBucketHead(head_, head);
    payload_.Put(bucket_, head, kBucketHeaderSize);
  }
  header_->avail_count = static_cast<uint32_t>(free_->table().size());
  // The header goes last into the record, so that a checkpoint decided now
  // can still change its epoch field. The room asked for counts what is
  // still to come: the header's entry (8 + 64 bytes) and one entry per
  // rewritten slot (8 + 8).
  const uint32_t more =
      static_cast<uint32_t>(8 + kHeaderFixedSize + 16 * free_->changed_slot_count());
  if (outside_ || !journal_->HasRoomFor(uint64_t{JournalRecordSpan(payload_.size())} + more)) {
    Status st = Checkpoint();
    if (!st.ok()) return Fail(st, false);
  }
  free_->ForEachChangedSlot([&](uint32_t i, const AvailEntry &e) {
    EncodeAvailEntry(e, payload_.PutSpace(kOffAvailTable + kAvailEntrySize * i, kAvailEntrySize));
  });
  char fixed[kHeaderFixedSize];
  EncodeHeaderFixed(*header_, fixed);
  // (Unchanged, as after a replace in place, it needs no after-image.)
  char *base = storage_->base();
  if (std::memcmp(fixed, base, kHeaderFixedSize) != 0) payload_.Put(0, fixed, kHeaderFixedSize);
  if (!journal_->CanHold(payload_.size())) {
    Abort();
    return Status(KESH_ERR_INTERNAL);
  }
  uint64_t at, length;
  journal_->Seal(payload_, &at, &length);
  if (storage_->sync()) {
    Status st = storage_->Flush(at, length);
    if (!st.ok()) return Fail(st, true);
  }
  ApplyJournalPayload(base, payload_.data(), payload_.size());
  payload_.Clear();
  structures_->Commit();
  ++committed_;
  return Status::Ok();
}

// A flush failed: the kernel may have dropped the pages it could not
// write, so nothing later could be trusted to reach the disk.
Status Change::Fail(Status why, bool sealed) {
  if (sealed) journal_->Invalidate();
  failed_ = true;
  Abort();
  return why;
}

void Change::Abort() {
  Forget();
  structures_->Discard();
  DecodeHeaderFixed(storage_->base(), header_);
  free_->Reload();
}

Status Change::Checkpoint() {
  if (storage_->sync()) KESH_RETURN_IF_ERROR(storage_->FlushAll());
  ++header_->journal_epoch;
  EncodeU32(storage_->base() + kOffJournalEpoch, header_->journal_epoch);
  journal_->StartEpoch(header_->journal_epoch);
  if (storage_->sync()) KESH_RETURN_IF_ERROR(storage_->FlushAll());
  return Status::Ok();
}

}  // namespace kesh::native
