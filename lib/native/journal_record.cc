#include "native/journal_record.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"

namespace kesh::native {

void JournalPayload::Grow() { bytes_.resize(std::max(used_, 2 * bytes_.size())); }

void JournalPayload::Put(uint32_t offset, const void *bytes, uint32_t length) {
  char *p = PutSpace(offset, length);
  if (length) std::memcpy(p, bytes, length);
}

bool HasJournalMagic(const char *r) { return DecodeU32(r + kJOffMagic) == kJournalMagic; }

bool IsWholeJournalRecord(const char *r, uint64_t room, uint32_t epoch, uint32_t *length,
                          uint64_t *sequence) {
  if (room < kJournalRecordHeader || !HasJournalMagic(r)) return false;
  const uint32_t len = JournalPayloadLength(r);
  if (len > room - kJournalRecordHeader) return false;
  const uint64_t seq = DecodeU64(r + kJOffSequence);
  if (JournalChecksum(r + kJournalRecordHeader, len, seq, epoch) != DecodeU64(r + kJOffChecksum))
    return false;
  *length = len;
  *sequence = seq;
  return true;
}

PayloadProblem CheckJournalPayload(const char *payload, uint32_t length, uint64_t limit,
                                   uint64_t journal_begin, uint64_t journal_end) {
  const char *p = payload, *end = payload + length;
  while (p < end) {
    if (end - p < kJournalEntryHeader) return PayloadProblem::kCutShort;
    const uint32_t off = DecodeU32(p), n = DecodeU32(p + 4);
    p += kJournalEntryHeader;
    if (n > static_cast<uint64_t>(end - p) || !RangeInside(off, n, limit) ||
        (off < journal_end && off + static_cast<uint64_t>(n) > journal_begin))
      return PayloadProblem::kOutside;
    p += n;
  }
  return PayloadProblem::kNone;
}

void ApplyJournalPayload(char *base, const char *payload, size_t length) {
  const char *p = payload, *end = payload + length;
  while (p < end) {
    const uint32_t off = DecodeU32(p), n = DecodeU32(p + 4);
    std::memcpy(base + off, p + kJournalEntryHeader, n);
    p += kJournalEntryHeader + n;
  }
}

}  // namespace kesh::native
