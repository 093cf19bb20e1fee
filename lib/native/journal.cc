#include "native/journal.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/coding.h"

namespace kesh::native {

uint32_t JournalSlotFor(uint32_t block_size, uint64_t bucket_bytes) {
  // The ring (two slots) holds the largest record with room to spare: a
  // bucket's rows shifted back (as entries of 12-byte heads), a directory
  // run, the header's fields and free-space edits fill at most one slot,
  // and an inline record at most a quarter of one more.
  uint64_t need = kJournalRecordHeader + block_size + 3 * bucket_bytes + 2 * kJournalDirLimit + 4096;
  uint64_t slot = (need + block_size - 1) / block_size * block_size;
  if (slot < kJournalMinSlot) slot = kJournalMinSlot;
  return static_cast<uint32_t>(slot);
}

void Journal::Attach(char *base, const JournalPlace &place, uint32_t epoch, uint64_t epoch_base,
                     Crc32cFunctions crc) {
  base_ = base;
  place_ = place;
  crc_ = crc;
  epoch_ = epoch;
  epoch_base_ = epoch_base;
  sequence_ = epoch_base;
  head_ = 0;
  last_ = 0;
  overflow_begin_ = overflow_end_ = last_overflow_begin_ = last_overflow_end_ = 0;
}

// The record at ring offset `at` when it is a whole record of the epoch.
bool Journal::WholeRecordAt(uint64_t at, uint32_t *length, uint64_t *sequence,
                            uint32_t *kind) const {
  if (at > place_.ring_bytes) return false;
  return IsWholeJournalRecord(crc_, base_ + place_.offset + at, place_.ring_bytes - at, epoch_,
                              length, sequence, kind);
}

Status Journal::Scan(uint64_t limit, uint64_t applied, JournalScan *out,
                     DamageRecord *damage) const {
  const uint64_t ring = place_.offset;
  out->records.clear();
  out->last_sequence = epoch_base_;
  uint64_t at = 0;
  uint32_t len = 0, kind = 0;
  uint64_t seq = 0;
  // The epoch's records lie one after another from the ring's start, the
  // first numbered one more than the epoch's base, each one more than the
  // one before.
  // An overflow record whose entries are not there as it names them is not
  // whole (a kill or a power cut before they were all written); the search
  // for a later whole record then starts after it.
  uint64_t search = 0;
  bool cut = false;
  while (!cut && WholeRecordAt(at, &len, &seq, &kind) && seq == out->last_sequence + 1) {
    uint64_t entries = ring + at + kJournalRecordHeader;
    if (kind == kRecordOverflow) {
      if (len != kOverflowPayload)
        return Damaged(damage, "overflow journal record of a wrong length", ring + at);
      const char *o = base_ + entries;
      const uint64_t where = uint64_t{DecodeU32(o + kOOffUnit)} << place_.unit_shift;
      const uint32_t n = DecodeU32(o + kOOffLength);
      if (where < place_.data_begin || !RangeInside(where, n, limit) ||
          OverflowChecksum(crc_, base_ + where, n, seq, epoch_) != DecodeU32(o + kOOffChecksum)) {
        search = at + JournalRecordSpan(len);
        cut = true;
        break;
      }
      entries = where;
      len = n;
    } else if (kind != kRecordEntries) {
      return Damaged(damage, "journal record of an unknown kind", ring + at);
    }
    switch (CheckJournalPayload(base_ + entries, len, place_.unit_shift,
                                place_.header_end, place_.data_begin, limit)) {
      case PayloadProblem::kNone:
        break;
      case PayloadProblem::kCutShort:
        return Damaged(damage, "journal entry cut short", ring + at);
      case PayloadProblem::kOutside:
        return Damaged(damage, "journal entry outside the file", ring + at);
      case PayloadProblem::kUnknown:
        return Damaged(damage, "journal entry of an unknown kind", ring + at);
    }
    out->records.push_back(JournalScan::Record{static_cast<uint32_t>(at), entries, len});
    out->last_sequence = seq;
    at += JournalRecordSpan(kind == kRecordOverflow ? kOverflowPayload : len);
  }
  if (!cut) search = at;
  // Only the epoch's last record may be cut short; one that is not whole
  // with a whole later record of the epoch behind it was damaged after it
  // was written, and its change (and every one after it) would be lost.
  // Records are 8-byte aligned, so every place one may start is tried.
  for (uint64_t pos = search; pos + kJournalRecordHeader <= place_.ring_bytes; pos += 8) {
    if (HasJournalMagic(base_ + ring + pos) && WholeRecordAt(pos, &len, &seq, &kind) &&
        seq > out->last_sequence)
      return Damaged(damage, "journal record damaged before a later whole record", ring + at);
  }
  // The last record's bytes written in place before its seal must be there
  // as it names them; else the record was not whole when its change began.
  if (!out->records.empty()) {
    const JournalScan::Record &last = out->records.back();
    uint64_t bad = 0;
    if (!CheckedBytesMatch(crc_, base_, base_ + last.entries, last.length, place_.unit_shift,
                           &bad)) {
      at = last.ring_at;
      out->records.pop_back();
      --out->last_sequence;
    }
  }
  if (applied < epoch_base_)
    return Damaged(damage, "applied sequence before the journal's epoch", ring);
  if (applied > out->last_sequence)
    return Damaged(damage, "journal record applied in place but not whole", ring + at);
  return Status::Ok();
}

// Every byte takes the value of the last entry of the epoch that wrote it:
// entries are visited from the last to the first, and each after-image is
// copied only where no later entry (after-image or checked bytes) has
// claimed the place.
void Journal::Replay(const JournalScan &scan) {
  struct Entry {
    uint64_t offset;
    uint32_t length;
    bool image;
    const char *body;
  };
  std::vector<Entry> entries;
  for (const JournalScan::Record &r : scan.records) {
    ForEachJournalEntry(base_ + r.entries, r.length, place_.unit_shift,
                        [&](const JournalEntry &e) {
                          entries.push_back(Entry{e.offset, e.length, e.kind == kEntryImage, e.body});
                        });
  }
  std::map<uint64_t, uint64_t> claimed;  // begin -> end, disjoint, not touching
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry &e = entries[i];
    const uint64_t begin = e.offset, end = e.offset + e.length;
    if (begin == end) continue;
    // The claimed intervals that meet [begin, end).
    auto it = claimed.upper_bound(begin);
    if (it != claimed.begin() && std::prev(it)->second >= begin) --it;
    uint64_t cursor = begin, lo = begin, hi = end;
    while (it != claimed.end() && it->first <= end) {
      if (e.image && it->first > cursor)
        std::memcpy(base_ + cursor, e.body + (cursor - begin), it->first - cursor);
      cursor = std::max(cursor, it->second);
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      it = claimed.erase(it);
    }
    if (e.image && cursor < end) std::memcpy(base_ + cursor, e.body + (cursor - begin), end - cursor);
    claimed[lo] = hi;
  }
}

Status Journal::Recover(uint64_t limit, uint64_t applied, DamageRecord *damage,
                        ChangeCounters *marking, bool *marked) {
  JournalScan scan;
  KESH_RETURN_IF_ERROR(Scan(limit, applied, &scan, damage));
  if (!scan.records.empty() && marking != nullptr && marking->attached()) {
    marking->BeginRecovery();
    if (marked != nullptr) *marked = true;
  }
  Replay(scan);
  if (!scan.records.empty()) last_ = scan.records.back().ring_at;
  sequence_ = scan.last_sequence;
  // The next record starts a new epoch; a writer in sync mode flushes the
  // replayed state before it writes one.
  head_ = 0;
  return Status::Ok();
}

void Journal::Seal(const JournalPayload &payload, uint64_t *offset, uint64_t *length) {
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const uint64_t seq = sequence_ + 1;
  EncodeJournalRecord(crc_, base_ + place_.offset + head_, payload.data(), len, seq, epoch_);
  sequence_ = seq;
  last_ = head_;
  last_overflow_begin_ = overflow_begin_;
  last_overflow_end_ = overflow_end_;
  *offset = place_.offset + head_;
  *length = kJournalRecordHeader + static_cast<uint64_t>(len);
  head_ += JournalRecordSpan(len);
}

void Journal::SealOverflow(const JournalPayload &payload, uint64_t place, uint64_t *offset,
                           uint64_t *length) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const uint64_t seq = sequence_ + 1;
  std::memcpy(base_ + place, payload.data(), n);
  char named[kOverflowPayload];
  EncodeU32(named + kOOffUnit, static_cast<uint32_t>(place >> place_.unit_shift));
  EncodeU32(named + kOOffLength, n);
  EncodeU32(named + kOOffChecksum, OverflowChecksum(crc_, payload.data(), n, seq, epoch_));
  EncodeJournalRecord(crc_, base_ + place_.offset + head_, named, kOverflowPayload, seq, epoch_,
                      kRecordOverflow);
  sequence_ = seq;
  last_ = head_;
  *offset = place_.offset + head_;
  *length = kJournalRecordHeader + uint64_t{kOverflowPayload};
  head_ += JournalRecordSpan(kOverflowPayload);
  last_overflow_begin_ = overflow_begin_;
  last_overflow_end_ = overflow_end_;
  if (overflow_begin_ == overflow_end_) {
    overflow_begin_ = place;
    overflow_end_ = place + n;
  } else {
    overflow_begin_ = std::min(overflow_begin_, place);
    overflow_end_ = std::max(overflow_end_, place + n);
  }
}

void Journal::Invalidate() {
  EncodeU32(base_ + place_.offset + last_, 0);
  head_ = last_;
  --sequence_;
  overflow_begin_ = last_overflow_begin_;
  overflow_end_ = last_overflow_end_;
}

}  // namespace kesh::native
