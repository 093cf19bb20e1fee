#include "native/change.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "native/batch.h"
#include "native/extent.h"
#include "native/free_space.h"

namespace kesh::native {

namespace {

// Copies bytes [from, to) of the pieces laid end to end to dst.
void CopyPieces(const Change::Piece *pieces, int count, uint64_t from, uint64_t to, char *dst) {
  uint64_t at = 0;
  for (int i = 0; i < count && at < to; ++i) {
    const uint64_t begin = at, end = at + pieces[i].length;
    at = end;
    const uint64_t lo = std::max(begin, from), hi = std::min(end, to);
    if (lo >= hi) continue;
    std::memcpy(dst + (lo - from), static_cast<const char *>(pieces[i].bytes) + (lo - begin),
                hi - lo);
  }
}

}  // namespace

void Change::Begin() {
  Forget();
  payload_.SetUnitShift(header_->unit_shift);
}

void Change::Forget() {
  payload_.Clear();
  staged_.clear();
  new_extents_.clear();
  outside_ = false;
  bucket_edited_ = false;
  freed_.clear();
  merged_.clear();
  absorbed_.clear();
  gone_.clear();
}

void Change::NoteGoneBoundaries() {
  if (counters_->attached())
    for (uint64_t at : gone_) counters_->NoteBoundaryGone(at);
  gone_.clear();
}

void Change::PutU32(uint64_t offset, uint32_t value) {
  for (size_t i = staged_.size(); i-- > 0;) {
    if (staged_[i].offset == offset) {
      EncodeU32(payload_.data() + staged_[i].index, value);
      return;
    }
  }
  char *p = payload_.PutSpace(offset, 4);
  EncodeU32(p, value);
  Stage(offset, p);
}

uint32_t Change::ReadU32(uint64_t offset) const {
  for (size_t i = staged_.size(); i-- > 0;)
    if (staged_[i].offset == offset) return DecodeU32(payload_.data() + staged_[i].index);
  return DecodeU32(storage_->base() + offset);
}

void Change::WriteExtent(uint64_t offset, uint64_t extent_bytes, bool from_free,
                         const Piece *pieces, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].length;
  // The word's "before me is free" bit as the change has left it since
  // the extent was allocated.
  bool prev_free = false, known = false;
  for (size_t i = 0; i < new_extents_.size(); ++i) {
    if (new_extents_[i].offset != offset) continue;
    prev_free = new_extents_[i].prev_free;
    known = true;
    new_extents_.erase(new_extents_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  auto patch = [&](char *word) {
    if (known)
      EncodeU32(word, (DecodeU32(word) & ~kPrevFreeBit) | (prev_free ? kPrevFreeBit : 0));
  };
  const uint64_t unit = header_->unit();
  // A record cut from space merged in this change is journalled whole: the
  // merge wrote links inside that space. In a batch the bytes are never
  // inline otherwise: its commit decides, for the whole batch, which go
  // into its record (batch.cc).
  const bool over_merged = OverMerged(offset, offset + total);
  if (total <= unit || over_merged ||
      (storage_->sync() && batch_ == nullptr &&
       total <= InlineRecordLimit(header_->Bytes(header_->journal_slot)))) {
    char *dst = payload_.PutSpace(offset, static_cast<uint32_t>(total));
    CopyPieces(pieces, count, 0, total, dst);
    patch(dst);
    Stage(offset, dst);
    return;
  }
  char *first = payload_.PutSpace(offset, static_cast<uint32_t>(unit));
  CopyPieces(pieces, count, 0, unit, first);
  patch(first);
  Stage(offset, first);
  uint64_t tail = total;
  if (from_free && total > extent_bytes - kFreeTagSize) {
    tail = std::max(unit, extent_bytes - kFreeTagSize);
  }
  char *in_place = storage_->base() + offset;
  if (batch_ != nullptr) {
    batch_->Touch(offset + unit, tail - unit);
    // In a batch, what lies past the fresh line goes to the shared mapping.
    const uint64_t fresh = storage_->fresh();
    const uint64_t split = fresh <= offset + unit ? unit : std::min(tail, fresh - offset);
    CopyPieces(pieces, count, unit, split, in_place + unit);
    if (split < tail)
      CopyPieces(pieces, count, split, tail, storage_->shared_base() + offset + split);
  } else {
    storage_->SharedWritten(offset + unit, tail - unit);
    CopyPieces(pieces, count, unit, tail, in_place + unit);
    // The body is published by this change's marked apply, which otherwise
    // marks only the record's first unit: its other regions are marked too,
    // so that a counter that stood still means bytes that stood still to a
    // copier (copy.h), whichever region the first unit lies in. Noted after
    // the write, so that a checkpoint made before the seal, which raises
    // the counters noted so far, raises them after it as well.
    counters_->Note(offset + unit, tail - unit);
  }
  // A batch's record checks the bytes as its commit finds them.
  payload_.PutChecked(offset + unit, static_cast<uint32_t>(tail - unit),
                      batch_ != nullptr ? 0 : journal_->crc().lanes(in_place + unit, tail - unit, 0));
  if (tail < total) {
    char *end = payload_.PutSpace(offset + tail, static_cast<uint32_t>(total - tail));
    CopyPieces(pieces, count, tail, total, end);
  }
  NoteOutsideWrite();
}

BucketHead *Change::EditBucketHead(uint64_t bucket) {
  bucket_ = bucket;
  bucket_edited_ = true;
  DecodeBucketHead(storage_->base() + bucket, &head_);
  return &head_;
}

Status Change::Grow(uint64_t end) {
  // Space past next block that holds an overflow record of this epoch is
  // written only once a checkpoint has ended the epoch.
  if (journal_->overflow_begin() != journal_->overflow_end() && end > journal_->overflow_begin()) {
    Status st = Checkpoint();
    if (!st.ok()) {
      failed_ = true;
      return st;
    }
  }
  bool flush_failed = false;
  Status st = storage_->Grow(end, &flush_failed);
  if (flush_failed) failed_ = true;
  return st;
}

// The header fields that differ from those at `now` (the file's), as
// after-images of runs of changed words: two changed words closer than an
// entry's head share one run, whose unchanged words in between are copied
// from `now`. The applied sequence is not among them: it is the record's
// last entry. The fields are found by ChangedHeaderWords (header.h), which
// never encodes the header whole.
void Change::PutHeaderFields(const char *now) {
  HeaderWord changed[kHeaderEnd / 4];
  const uint32_t n = ChangedHeaderWords(*header_, now, changed);
  for (uint32_t i = 0; i < n;) {
    // A run from changed[i] to changed[j - 1], never across the applied
    // sequence.
    const uint32_t begin = changed[i].offset;
    uint32_t j = i + 1, end = begin + 4;
    while (j < n && changed[j].offset - end < kJournalEntryHeader &&
           !(end <= kOffAppliedSequence && changed[j].offset > kOffAppliedSequence)) {
      end = changed[j].offset + 4;
      ++j;
    }
    char *p = payload_.PutSpace(begin, end - begin);
    std::memcpy(p, now + begin, end - begin);
    for (; i < j; ++i) EncodeU32(p + (changed[i].offset - begin), changed[i].value);
  }
}

void Change::PutBucketHead() {
  if (!bucket_edited_) return;
  char head[8];
  EncodeU32(head, head_.bits);
  EncodeU32(head + 4, head_.count);
  payload_.Put(bucket_ + kBOffBits, head, sizeof head);
}

Status Change::Commit() {
  if (batch_ != nullptr) return CommitToBatch();
  for (const Freed &f : freed_) {
    bool prev_free = false;
    if (f.prev == Prev::kFromWord)
      prev_free = (ReadU32(header_->Bytes(f.unit)) & kPrevFreeBit) != 0;
    Status st = free_->Release(this, f.unit, f.units, prev_free);
    if (!st.ok()) {
      Abort();
      return st;
    }
  }
  PutBucketHead();
  // The header goes last into the record, so that a checkpoint decided now
  // can still change its epoch fields. The room asked for counts what is
  // still to come: the changed header fields and the applied sequence.
  const uint32_t more = kJournalEntryHeader * 8 + kHeaderEnd;
  if (outside_ || !journal_->HasRoomFor(uint64_t{JournalRecordSpan(payload_.size())} + more)) {
    Status st = Checkpoint();
    if (!st.ok()) return Fail(st, false);
  }
  header_->applied_sequence = journal_->next_sequence();
  PutHeaderFields(storage_->base());
  char *applied = payload_.PutSpace(kOffAppliedSequence, 8, false);
  EncodeU64(applied, header_->applied_sequence);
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
  // Noted now, after any checkpoint above, so that they are raised by
  // this change's apply and not before it.
  NoteGoneBoundaries();
  if (storage_->has_private_copies())
    ForEachJournalEntry(payload_.data(), payload_.size(), header_->unit_shift,
                        [&](const JournalEntry &e) { storage_->SharedWritten(e.offset, e.length); });
  ApplyJournalPayload(storage_->base(), payload_.data(), payload_.size(), header_->unit_shift,
                      counters_->attached() ? counters_ : nullptr);
  payload_.Clear();
  staged_.clear();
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
  DecodeHeader(storage_->base(), header_);
}

Status Change::Checkpoint() {
  if (storage_->sync()) KESH_RETURN_IF_ERROR(storage_->FlushAll());
  // Every record sealed so far is applied: the new epoch's base, and the
  // applied sequence, are the last one's.
  ++header_->journal_epoch;
  header_->epoch_base = journal_->sequence();
  header_->applied_sequence = journal_->sequence();
  if (counters_->attached()) {
    counters_->Note(kOffJournalEpoch, kOffEpochBase + 8 - kOffJournalEpoch);
    counters_->Begin();
  }
  // A batch's private view gets the fields too: its header must keep
  // equal to the file's but for the batch's own changes; outside a batch
  // the view's copy of the page goes.
  if (!storage_->private_view()) storage_->SharedWritten(kOffJournalEpoch, kOffEpochBase + 8 - kOffJournalEpoch);
  for (char *base : {storage_->shared_base(), storage_->base()}) {
    EncodeU32(base + kOffJournalEpoch, header_->journal_epoch);
    EncodeU64(base + kOffAppliedSequence, header_->applied_sequence);
    EncodeU64(base + kOffEpochBase, header_->epoch_base);
  }
  if (counters_->attached()) counters_->End();
  journal_->StartEpoch(header_->journal_epoch);
  if (storage_->sync()) KESH_RETURN_IF_ERROR(storage_->FlushAll());
  return Status::Ok();
}

}  // namespace kesh::native
