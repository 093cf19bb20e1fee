/*
 * Builds the payload of a change in memory, seals it as a checksummed record, and checks and reads
 * such records back. PutSpace, Put and PutChecked append entries, EncodeJournalRecord copies the
 * result behind a record head, and ApplyJournalPayload copies the after-images into place. When
 * reading, IsWholeJournalRecord comes first and CheckJournalPayload second. ApplyJournalPayload
 * and CheckedBytesMatch walk entries with ForEachJournalEntry, which tests no bounds itself, so
 * they need a payload that was checked or just built.
 */
#include "native/journal_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/coding.h"
#include "native/shared_area.h"

namespace kesh::native {

// Callers raise used_ first. Doubling alone would leave an empty buffer at 0 and could fall short
// of a big entry: with 100 bytes held and 350 used, the size becomes 350, not 200.
void JournalPayload::Grow() { bytes_.resize(std::max(used_, 2 * bytes_.size())); }

// length counts bytes in the file, body the bytes that follow the head here; they differ for
// checked bytes, whose body is the 4-byte checksum.
char *JournalPayload::AddEntry(uint64_t offset, uint16_t kind, uint32_t length, uint32_t body) {
  const size_t at = used_;
  used_ += kJournalEntryHeader + static_cast<size_t>(body);
  if (used_ > bytes_.size()) Grow();
  char *p = bytes_.data() + at;
  // The place is split into unit and remainder: with a shift of 5, offset 100 is stored as unit 3,
  // byte 4.
  EncodeU32(p, static_cast<uint32_t>(offset >> shift_));
  EncodeU16(p + 4, static_cast<uint16_t>(offset & ((uint64_t{1} << shift_) - 1)));
  EncodeU16(p + 6, kind);
  EncodeU32(p + 8, length);
  return p;
}

char *JournalPayload::PutSpace(uint64_t offset, uint32_t length, bool join) {
  if (join && last_ != SIZE_MAX && last_end_ == offset) {
    // Continues the last entry, an after-image, which ends the payload.
    const size_t at = used_;
    used_ += length;
    if (used_ > bytes_.size()) Grow();
    // Looked up after Grow, which may have moved the buffer. An 8-byte image at 64 followed by 4
    // bytes at 72 becomes one entry of length 12, with no second head.
    char *head = bytes_.data() + last_;
    EncodeU32(head + 8, DecodeU32(head + 8) + length);
    last_end_ += length;
    return bytes_.data() + at;
  }
  char *p = AddEntry(offset, kEntryImage, length, length);
  // Kept as an index, since a pointer would go stale when the buffer grows.
  last_ = static_cast<size_t>(p - bytes_.data());
  last_end_ = offset + length;
  return p + kJournalEntryHeader;
}

void JournalPayload::Put(uint64_t offset, const void *bytes, uint32_t length) {
  char *p = PutSpace(offset, length);
  if (length) std::memcpy(p, bytes, length);
}

void JournalPayload::PutChecked(uint64_t offset, uint32_t length, uint32_t checksum) {
  char *p = AddEntry(offset, kEntryChecked, length, 4);
  EncodeU32(p + kJournalEntryHeader, checksum);
  // The payload now ends in a checksum, so bytes appended to an earlier after-image would land
  // behind it; the next PutSpace must start a new entry.
  last_ = SIZE_MAX;
}

uint32_t JournalChecksum(const Crc32cFunctions &crc, const char *payload, uint32_t length,
                         uint64_t sequence, uint32_t kind, uint32_t epoch) {
  char head[16];
  EncodeU32(head, length);
  EncodeU32(head + 4, kind);
  EncodeU64(head + 8, sequence);
  const uint32_t seed = crc.update(~epoch, head, sizeof head);
  return crc.lanes(payload, length, seed);
}

uint32_t OverflowChecksum(const Crc32cFunctions &crc, const char *entries, uint32_t length,
                          uint64_t sequence, uint32_t epoch) {
  char head[16];
  EncodeU32(head, length);
  EncodeU32(head + 4, kRecordOverflow);
  EncodeU64(head + 8, sequence);
  return crc.lanes(entries, length, crc.update(epoch, head, sizeof head));
}

void EncodeJournalRecord(const Crc32cFunctions &crc, char *r, const char *payload,
                         uint32_t length, uint64_t sequence, uint32_t epoch, uint32_t kind) {
  // Padding up to the record's 8-byte span is neither written nor checksummed: a 13-byte payload
  // ends at 37 and the last 3 of its 40 bytes keep their old content.
  std::memcpy(r + kJournalRecordHeader, payload, length);
  EncodeU32(r + kJOffLength, length);
  EncodeU64(r + kJOffSequence, sequence);
  EncodeU32(r + kJOffKind, kind);
  EncodeU32(r + kJOffChecksum,
            JournalChecksum(crc, r + kJournalRecordHeader, length, sequence, kind, epoch));
  EncodeU32(r + kJOffMagic, kJournalMagic);
}

bool HasJournalMagic(const char *r) { return DecodeU32(r + kJOffMagic) == kJournalMagic; }

bool IsWholeJournalRecord(const Crc32cFunctions &crc, const char *r, uint64_t room, uint32_t epoch,
                          uint32_t *length, uint64_t *sequence, uint32_t *kind) {
  if (room < kJournalRecordHeader || !HasJournalMagic(r)) return false;
  const uint32_t len = JournalPayloadLength(r);
  // The first test keeps this subtraction from wrapping, and this one keeps the checksum from
  // reading past the ring: with 100 bytes of room, a length may be at most 76.
  if (len > room - kJournalRecordHeader) return false;
  const uint64_t seq = DecodeU64(r + kJOffSequence);
  const uint32_t k = DecodeU32(r + kJOffKind);
  if (JournalChecksum(crc, r + kJournalRecordHeader, len, seq, k, epoch) !=
      DecodeU32(r + kJOffChecksum))
    return false;
  *length = len;
  *sequence = seq;
  *kind = k;
  return true;
}

PayloadProblem CheckJournalPayload(const char *payload, uint32_t length, uint32_t shift,
                                   uint64_t header_end, uint64_t data_begin, uint64_t limit) {
  const char *p = payload, *end = payload + length;
  while (p < end) {
    if (end - p < kJournalEntryHeader) return PayloadProblem::kCutShort;
    const uint64_t off = (uint64_t{DecodeU32(p)} << shift) + DecodeU16(p + 4);
    const uint16_t kind = DecodeU16(p + 6);
    const uint32_t n = DecodeU32(p + 8);
    // A remainder must stay inside its unit, 0 to 31 for a shift of 5, so each place has a single
    // encoding.
    if (DecodeU16(p + 4) >= (1u << shift)) return PayloadProblem::kOutside;
    p += kJournalEntryHeader;
    uint64_t body = 0;
    if (kind == kEntryImage) body = n;
    else if (kind == kEntryChecked) body = 4;
    else return PayloadProblem::kUnknown;
    if (body > static_cast<uint64_t>(end - p)) return PayloadProblem::kCutShort;
    // A range must fit wholly in one of the two areas; one that starts in the header's fields and
    // runs past header_end fits neither.
    const bool in_header = RangeInside(off, n, header_end);
    const bool in_data = off >= data_begin && RangeInside(off, n, limit);
    if (!in_header && !in_data) return PayloadProblem::kOutside;
    if (in_header && kind != kEntryImage) return PayloadProblem::kOutside;
    p += body;
  }
  return PayloadProblem::kNone;
}

namespace {

inline void CopyImage(char *dst, const char *src, uint32_t n) {
  if (n == 8 && (reinterpret_cast<uintptr_t>(dst) & 7) == 0) {
    // One store, so that a kill cannot leave half of it (the applied
    // sequence, whose value recovery compares).
    uint64_t v;
    // Goes through a local because src follows 12-byte heads and need not be aligned.
    std::memcpy(&v, src, 8);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(dst)).store(v, std::memory_order_relaxed);
    return;
  }
  std::memcpy(dst, src, n);
}

}  // namespace

void ApplyJournalPayload(char *base, const char *payload, size_t length, uint32_t shift,
                         ChangeCounters *counters) {
  if (counters != nullptr) {
    // A separate pass, so that every range is noted before Begin and before the first byte in
    // place changes.
    ForEachJournalEntry(payload, length, shift, [&](const JournalEntry &e) {
      if (e.kind == kEntryImage) counters->Note(e.offset, e.length);
    });
    counters->Begin();
  }
  ForEachJournalEntry(payload, length, shift, [&](const JournalEntry &e) {
    if (e.kind == kEntryImage) CopyImage(base + e.offset, e.body, e.length);
  });
  if (counters != nullptr) counters->End();
}

bool CheckedBytesMatch(const Crc32cFunctions &crc, const char *base, const char *payload,
                       size_t length, uint32_t shift, uint64_t *bad_offset) {
  bool ok = true;
  ForEachJournalEntry(payload, length, shift, [&](const JournalEntry &e) {
    // The walk cannot stop early, so later entries are skipped once one differs; *bad_offset names
    // the first mismatch and is left alone when all match.
    if (!ok || e.kind != kEntryChecked) return;
    if (crc.lanes(base + e.offset, e.length, 0) != DecodeU32(e.body)) {
      ok = false;
      *bad_offset = e.offset;
    }
  });
  return ok;
}

}  // namespace kesh::native
