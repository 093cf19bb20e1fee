#include "native/journal.h"

#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/hash.h"

namespace kesh::native {

uint32_t JournalSlotFor(uint32_t block_size, uint32_t bucket_size) {
  uint64_t need = kJournalSlotHeader + block_size + 2ull * bucket_size + kJournalDirLimit + 4096;
  uint64_t slot = (need + block_size - 1) / block_size * block_size;
  if (slot < kJournalMinSlot) slot = kJournalMinSlot;
  return static_cast<uint32_t>(slot);
}

void Journal::Attach(char *base, uint32_t offset, uint32_t slot_size) {
  base_ = base;
  offset_ = offset;
  slot_size_ = slot_size;
  sequence_ = 0;
  length_ = 0;
}

char *Journal::SlotBase(uint64_t seq) const {
  return base_ + offset_ + (seq & 1) * static_cast<uint64_t>(slot_size_);
}

namespace {

uint64_t Checksum(const char *payload, uint32_t length, uint64_t seq) {
  return Hash64(payload, length, seq * 0x9E3779B97F4A7C15ull ^ length);
}

constexpr uint32_t kGuardBit = 0x80000000u;

}  // namespace

bool Journal::RecordWhole(const char *s, uint64_t limit, uint64_t *seq, uint32_t *length) const {
  if (DecodeU32(s) != kJournalMagic) return false;
  uint32_t len = DecodeU32(s + 4);
  if (len > slot_size_ - kJournalSlotHeader) return false;
  uint64_t sq = DecodeU64(s + 8);
  if (Checksum(s + kJournalSlotHeader, len, sq) != DecodeU64(s + 16)) return false;
  for (const char *p = s + kJournalSlotHeader, *end = p + len; end - p >= 8;) {
    uint32_t off = DecodeU32(p), n = DecodeU32(p + 4);
    if ((off & kGuardBit) != 0) {
      off &= ~kGuardBit;
      if (end - p < 16 || !RangeInside(off, n, limit) ||
          Hash64(base_ + off, n, 0) != DecodeU64(p + 8))
        return false;
      p += 16;
    } else {
      if (n > static_cast<uint64_t>(end - p - 8)) return false;
      p += 8 + n;
    }
  }
  *seq = sq;
  *length = len;
  return true;
}

Status Journal::Recover(uint64_t limit, DamageRecord *damage) {
  struct Found {
    const char *slot = nullptr;
    uint64_t seq = 0;
    uint32_t length = 0;
  } found[2];
  for (int i = 0; i < 2; ++i) {
    const char *s = base_ + offset_ + static_cast<uint64_t>(i) * slot_size_;
    uint64_t seq;
    uint32_t len;
    if (RecordWhole(s, limit, &seq, &len) && (seq & 1) == static_cast<uint64_t>(i))
      found[i] = Found{s, seq, len};
  }
  // The latest whole record, and before it its predecessor when that is
  // whole too: a power cut during the flush of record N can keep N and lose
  // the in-place writes of N-1 that the flush was making durable.
  int latest = !found[0].slot ? 1 : !found[1].slot ? 0 : (found[1].seq > found[0].seq ? 1 : 0);
  if (!found[latest].slot) {
    sequence_ = 0;
    return Status::Ok();
  }
  sequence_ = found[latest].seq;
  std::vector<const Found *> order;
  const Found &other = found[1 - latest];
  if (other.slot && other.seq + 1 == found[latest].seq) order.push_back(&other);
  order.push_back(&found[latest]);
  // Check every entry before applying any, so damage changes nothing.
  const uint64_t journal_end = offset_ + 2ull * slot_size_;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Found *f : order) {
      const char *p = f->slot + kJournalSlotHeader;
      const char *end = p + f->length;
      while (p < end) {
        if (end - p < 8) return Damaged(damage, "journal entry cut short", offset_);
        uint32_t off = DecodeU32(p), len = DecodeU32(p + 4);
        p += 8;
        if ((off & kGuardBit) != 0) {
          p += 8;
          continue;
        }
        if (len > static_cast<uint64_t>(end - p) || !RangeInside(off, len, limit) ||
            (off < journal_end && off + static_cast<uint64_t>(len) > offset_))
          return Damaged(damage, "journal entry outside the file", offset_);
        if (pass == 1) std::memcpy(base_ + off, p, len);
        p += len;
      }
    }
  }
  return Status::Ok();
}

void Journal::Begin() {
  length_ = 0;
  overflowed_ = false;
}

bool Journal::Put(uint32_t offset, const void *bytes, uint32_t length) {
  if (static_cast<uint64_t>(length_) + 8 + length > slot_size_ - kJournalSlotHeader) {
    overflowed_ = true;
    return false;
  }
  char *p = SlotBase(sequence_ + 1) + kJournalSlotHeader + length_;
  EncodeU32(p, offset);
  EncodeU32(p + 4, length);
  std::memcpy(p + 8, bytes, length);
  length_ += 8 + length;
  return true;
}

bool Journal::Guard(uint32_t offset, uint32_t length) {
  char hash[8];
  EncodeU64(hash, Hash64(base_ + offset, length, 0));
  if (static_cast<uint64_t>(length_) + 16 > slot_size_ - kJournalSlotHeader) {
    overflowed_ = true;
    return false;
  }
  char *p = SlotBase(sequence_ + 1) + kJournalSlotHeader + length_;
  EncodeU32(p, offset | kGuardBit);
  EncodeU32(p + 4, length);
  std::memcpy(p + 8, hash, 8);
  length_ += 16;
  return true;
}

bool Journal::PutU32(uint32_t offset, uint32_t value) {
  char b[4];
  EncodeU32(b, value);
  return Put(offset, b, 4);
}

void Journal::Seal() {
  uint64_t seq = sequence_ + 1;
  char *s = SlotBase(seq);
  EncodeU32(s + 4, length_);
  EncodeU64(s + 8, seq);
  EncodeU64(s + 16, Checksum(s + kJournalSlotHeader, length_, seq));
  EncodeU32(s, kJournalMagic);
  sequence_ = seq;
}

void Journal::Apply() {
  const char *p = SlotBase(sequence_) + kJournalSlotHeader;
  const char *end = p + length_;
  while (p < end) {
    uint32_t off = DecodeU32(p), len = DecodeU32(p + 4);
    if ((off & kGuardBit) != 0) {
      p += 16;
      continue;
    }
    std::memcpy(base_ + off, p + 8, len);
    p += 8 + len;
  }
  length_ = 0;
}

void Journal::Invalidate() {
  EncodeU32(SlotBase(sequence_), 0);
  --sequence_;
  length_ = 0;
}

}  // namespace kesh::native
