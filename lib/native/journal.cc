#include "native/journal.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "native/hash.h"

namespace kesh::native {

namespace {

// The epoch is in the seed, so a record of an earlier epoch never passes
// for one of the current epoch, whatever bytes of it a cut left behind.
uint64_t ChecksumSeed(uint32_t length, uint64_t seq, uint32_t epoch) {
  return seq * 0x9E3779B97F4A7C15ull ^ length ^ (uint64_t{epoch} << 32);
}

uint64_t Checksum(const char *payload, uint32_t length, uint64_t seq, uint32_t epoch) {
  return Sum64(payload, length, ChecksumSeed(length, seq, epoch));
}

// Whether the record at r (length bytes of payload, already known to lie in
// the ring) is whole: the magic and the checksum.
bool RecordIsWhole(const char *r, uint32_t length, uint64_t seq, uint32_t epoch) {
  return DecodeU32(r) == kJournalMagic &&
         Checksum(r + kJournalRecordHeader, length, seq, epoch) == DecodeU64(r + 16);
}

bool KnownMagic(const char *r) { return DecodeU32(r) == kJournalMagic; }

uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }

}  // namespace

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
  used_ = 0;
  outside_ = false;
}

// The record at ring offset `at` when it is a whole record of the epoch
// (the magic, a length inside the ring, the checksum):
// its payload length and sequence.
bool Journal::WholeRecordAt(uint32_t at, uint32_t *length, uint64_t *seq) const {
  if (static_cast<uint64_t>(at) + kJournalRecordHeader > ring_) return false;
  const char *r = base_ + offset_ + at;
  if (!KnownMagic(r)) return false;
  const uint32_t len = DecodeU32(r + 4);
  if (len > ring_ - at - kJournalRecordHeader) return false;
  const uint64_t s = DecodeU64(r + 8);
  if (!RecordIsWhole(r, len, s, epoch_)) return false;
  *length = len;
  *seq = s;
  return true;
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
    const char *p = base_ + offset_ + at + kJournalRecordHeader, *end = p + len;
    while (p < end) {
      if (end - p < 8) return Damaged(damage, "journal entry cut short", offset_ + at);
      uint32_t off = DecodeU32(p), n = DecodeU32(p + 4);
      p += 8;
      if (n > static_cast<uint64_t>(end - p) || !RangeInside(off, n, limit) ||
          (off < journal_end && off + static_cast<uint64_t>(n) > offset_))
        return Damaged(damage, "journal entry outside the file", offset_ + at);
      p += n;
    }
    out->records.push_back(at);
    out->last_sequence = seq;
    at += Align8(kJournalRecordHeader + static_cast<uint64_t>(len));
  }
  // Only the epoch's last record may be cut short; one that is not whole
  // with a whole later record of the epoch behind it was damaged after it
  // was written, and its change (and every one after it) would be lost.
  // Records are 8-byte aligned, so every place one may start is tried.
  for (uint32_t pos = at; static_cast<uint64_t>(pos) + kJournalRecordHeader <= ring_; pos += 8) {
    if (KnownMagic(base_ + offset_ + pos) && WholeRecordAt(pos, &len, &seq) && seq > out->last_sequence)
      return Damaged(damage, "journal record damaged before a later whole record", offset_ + at);
  }
  return Status::Ok();
}

Status Journal::Recover(uint64_t limit, DamageRecord *damage) {
  JournalScan scan;
  KESH_RETURN_IF_ERROR(Scan(limit, &scan, damage));
  for (uint32_t at : scan.records) {
    const char *r = base_ + offset_ + at;
    const char *p = r + kJournalRecordHeader, *end = p + DecodeU32(r + 4);
    while (p < end) {
      uint32_t off = DecodeU32(p), n = DecodeU32(p + 4);
      std::memcpy(base_ + off, p + 8, n);
      p += 8 + n;
    }
    last_ = at;
  }
  sequence_ = scan.last_sequence;
  // The next record starts a new epoch; a writer in sync mode flushes the
  // replayed state before it writes one.
  head_ = 0;
  return Status::Ok();
}

void Journal::Begin() {
  used_ = 0;
  outside_ = false;
}

char *Journal::PutSpace(uint32_t offset, uint32_t length) {
  size_t at = used_;
  used_ += 8 + static_cast<size_t>(length);
  // Grown by doubling and never shrunk: after the first few changes no
  // change allocates.
  if (used_ > payload_.size()) payload_.resize(std::max(used_, 2 * payload_.size()));
  char *p = payload_.data() + at;
  EncodeU32(p, offset);
  EncodeU32(p + 4, length);
  return p + 8;
}

void Journal::Put(uint32_t offset, const void *bytes, uint32_t length) {
  if (length) std::memcpy(PutSpace(offset, length), bytes, length);
  else (void)PutSpace(offset, 0);
}

void Journal::PutU32(uint32_t offset, uint32_t value) { EncodeU32(PutSpace(offset, 4), value); }

uint32_t Journal::RecordSize() const {
  return Align8(kJournalRecordHeader + static_cast<uint64_t>(used_));
}

bool Journal::fits() const { return used_ + kJournalRecordHeader <= ring_; }

bool Journal::needs_checkpoint(uint32_t more) const {
  return outside_ || static_cast<uint64_t>(head_) + RecordSize() + more > ring_;
}

void Journal::StartEpoch(uint32_t epoch) {
  epoch_ = epoch;
  head_ = 0;
}

void Journal::Seal(uint64_t *offset, uint64_t *length) {
  const uint32_t len = static_cast<uint32_t>(used_);
  const uint64_t seq = sequence_ + 1;
  char *r = base_ + offset_ + head_;
  std::memcpy(r + kJournalRecordHeader, payload_.data(), len);
  EncodeU32(r + 4, len);
  EncodeU64(r + 8, seq);
  EncodeU64(r + 16, Checksum(r + kJournalRecordHeader, len, seq, epoch_));
  EncodeU32(r, kJournalMagic);
  sequence_ = seq;
  last_ = head_;
  *offset = offset_ + static_cast<uint64_t>(head_);
  *length = kJournalRecordHeader + static_cast<uint64_t>(len);
  head_ += RecordSize();
}

void Journal::Apply() {
  const char *p = payload_.data(), *end = p + used_;
  while (p < end) {
    uint32_t off = DecodeU32(p), len = DecodeU32(p + 4);
    std::memcpy(base_ + off, p + 8, len);
    p += 8 + len;
  }
  used_ = 0;
}

void Journal::Invalidate() {
  EncodeU32(base_ + offset_ + last_, 0);
  head_ = last_;
  --sequence_;
  used_ = 0;
}

}  // namespace kesh::native
