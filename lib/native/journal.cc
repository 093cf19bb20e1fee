#include "native/journal.h"

#include "common/coding.h"

namespace kesh::native {

uint32_t JournalSlotFor(uint32_t block_size, uint32_t bucket_size) {
  // The ring (two slots) holds the largest record with room to spare: the
  // avail table, bucket rows, a directory run and small fields fill at most
  // one slot, and an inline record at most a quarter of one more.
  uint64_t need = kJournalRecordHeader + block_size + 2ull * bucket_size + kJournalDirLimit + 4096;
  uint64_t slot = (need + block_size - 1) / block_size * block_size;
  if (slot < kJournalMinSlot) slot = kJournalMinSlot;
  return static_cast<uint32_t>(slot);
}

void Journal::Attach(char *base, uint32_t offset, uint32_t slot_size, uint32_t epoch) {
  base_ = base;
  epoch_ = epoch;
  offset_ = offset;
  ring_ = 2 * slot_size;
  sequence_ = 0;
  head_ = 0;
  last_ = 0;
}

// The record at ring offset `at` when it is a whole record of the epoch:
// its payload length and sequence.
bool Journal::WholeRecordAt(uint32_t at, uint32_t *length, uint64_t *sequence) const {
  if (at > ring_) return false;
  return IsWholeJournalRecord(base_ + offset_ + at, ring_ - at, epoch_, length, sequence);
}

Status Journal::Scan(uint64_t limit, JournalScan *out, DamageRecord *damage) const {
  const uint64_t journal_end = offset_ + static_cast<uint64_t>(ring_);
  out->records.clear();
  out->last_sequence = 0;
  uint32_t at = 0;
  uint32_t len = 0;
  uint64_t seq = 0;
  // The epoch's records lie one after another from the ring's start, each
  // numbered one more than the one before.
  while (WholeRecordAt(at, &len, &seq) && (out->records.empty() || seq == out->last_sequence + 1)) {
    switch (CheckJournalPayload(base_ + offset_ + at + kJournalRecordHeader, len, limit, offset_,
                                journal_end)) {
      case PayloadProblem::kNone:
        break;
      case PayloadProblem::kCutShort:
        return Damaged(damage, "journal entry cut short", offset_ + at);
      case PayloadProblem::kOutside:
        return Damaged(damage, "journal entry outside the file", offset_ + at);
    }
    out->records.push_back(at);
    out->last_sequence = seq;
    at += JournalRecordSpan(len);
  }
  // Only the epoch's last record may be cut short; one that is not whole
  // with a whole later record of the epoch behind it was damaged after it
  // was written, and its change (and every one after it) would be lost.
  // Records are 8-byte aligned, so every place one may start is tried.
  for (uint32_t pos = at; static_cast<uint64_t>(pos) + kJournalRecordHeader <= ring_; pos += 8) {
    if (HasJournalMagic(base_ + offset_ + pos) && WholeRecordAt(pos, &len, &seq) &&
        seq > out->last_sequence)
      return Damaged(damage, "journal record damaged before a later whole record", offset_ + at);
  }
  return Status::Ok();
}

Status Journal::Recover(uint64_t limit, DamageRecord *damage) {
  JournalScan scan;
  KESH_RETURN_IF_ERROR(Scan(limit, &scan, damage));
  for (uint32_t at : scan.records) {
    const char *r = base_ + offset_ + at;
    ApplyJournalPayload(base_, r + kJournalRecordHeader, JournalPayloadLength(r));
    last_ = at;
  }
  sequence_ = scan.last_sequence;
  // The next record starts a new epoch; a writer in sync mode flushes the
  // replayed state before it writes one.
  head_ = 0;
  return Status::Ok();
}

void Journal::StartEpoch(uint32_t epoch) {
  epoch_ = epoch;
  head_ = 0;
}

void Journal::Seal(const JournalPayload &payload, uint64_t *offset, uint64_t *length) {
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const uint64_t seq = sequence_ + 1;
  EncodeJournalRecord(base_ + offset_ + head_, payload.data(), len, seq, epoch_);
  sequence_ = seq;
  last_ = head_;
  *offset = offset_ + static_cast<uint64_t>(head_);
  *length = kJournalRecordHeader + static_cast<uint64_t>(len);
  head_ += JournalRecordSpan(len);
}

void Journal::Invalidate() {
  EncodeU32(base_ + offset_ + last_, 0);
  head_ = last_;
  --sequence_;
}

}  // namespace kesh::native
