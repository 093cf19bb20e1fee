/*
 * Steps through the data area by extent words and yields a record for each record or forward
 * extent it meets. StepFrom does the stepping for First, Next and ForEach, and remembers where
 * each key was found. Next turns a key back into a position, from the remembered table if
 * OriginHolds confirms the entry, otherwise through the lookup, and then steps on from the unit
 * after it.
 */
#include "native/walk.h"

#include <cstring>

#include "common/coding.h"
#include "native/extent.h"
#include "native/hash.h"

namespace kesh::native {

uint32_t KeyFingerprint(const char *key, uint32_t n) {
  uint64_t a = 0, b = 0;
  // The two reads overlap below 16 bytes and leave a gap above: a 20-byte key contributes bytes 0
  // to 7 and 12 to 19. Keys differing only in between share a fingerprint, so a match must still
  // be checked against the key itself.
  if (n >= 8) {
    std::memcpy(&a, key, 8);
    std::memcpy(&b, key + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&a, key, n);
  }
  const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t{n} << 17);
  return static_cast<uint32_t>(h >> 32) | 1;  // never 0, so an empty entry matches nothing
}

void Walk::Reset() {
  for (uint64_t &p : positions_) p = 0;
}

void Walk::Remember(const RecordRef &rec, uint32_t origin) {
  const uint32_t fp = KeyFingerprint(rec.key, rec.key_size);
  // Replaces whatever held the slot; the displaced key then merely needs a lookup in Next.
  positions_[fp % kPositions] = (uint64_t{fp} << 32) | origin;
}

Status Walk::StepFrom(uint64_t unit, RecordRef *out, bool *found, uint64_t *next) {
  const Header &h = *header_;
  const char *base = storage_->base();
  const uint64_t end = h.next_block;
  while (unit < end) {
    const uint64_t at = h.Bytes(unit);
    const ExtentHead e = DecodeExtentWord(DecodeU32(base + at));
    // Zero units would keep the loop in place forever, and too many would carry it beyond
    // next_block. The subtraction cannot wrap, as unit is below end here.
    if (e.kind == ExtentKind::kNone || e.units == 0 || e.units > end - unit)
      return Damaged(damage_, "extent word unreadable", at);
    // The next extents' words: a walk reads the file front to back, and
    // asking ahead lets the misses of the next page overlap this one's.
    __builtin_prefetch(base + at + 512);
    if (e.kind == ExtentKind::kRecord) {
      KESH_RETURN_IF_ERROR(DecodeRecord(base, h, unit, damage_, out));
      if (out->moved) return Damaged(damage_, "record extent changed its kind", at);
    } else if (e.kind == ExtentKind::kForward) {
      KESH_RETURN_IF_ERROR(DecodeForwarded(base, h, unit, damage_, out));
    } else {
      unit += e.units;
      continue;
    }
    // For a forward, unit is the forward's own position, not that of the record it leads to, so
    // the walk resumes in file order.
    Remember(*out, static_cast<uint32_t>(unit));
    *found = true;
    *next = unit + e.units;
    return Status::Ok();
  }
  *found = false;
  *next = end;
  return Status::Ok();
}

bool Walk::OriginHolds(uint32_t origin, const char *key, uint32_t key_size, uint64_t *after) const {
  const Header &h = *header_;
  // A remembered origin may be out of date, so its range is checked before any byte there is read.
  if (origin < h.data_start() || origin >= h.next_block) return false;
  const char *base = storage_->base();
  const ExtentHead e = DecodeExtentWord(DecodeU32(base + h.Bytes(origin)));
  if (e.units == 0 || e.units > h.next_block - origin) return false;
  RecordRef rec;
  if (e.kind == ExtentKind::kRecord) {
    // No damage record is passed: a failed decode here only means the key is not at this origin. A
    // moved record is refused because its key's origin is the forward.
    if (!DecodeRecord(base, h, origin, nullptr, &rec).ok() || rec.moved) return false;
  } else if (e.kind == ExtentKind::kForward) {
    if (!DecodeForwarded(base, h, origin, nullptr, &rec).ok()) return false;
  } else {
    return false;
  }
  // Sizes are compared first, so memcmp runs only over keys of equal length.
  if (rec.key_size != key_size || std::memcmp(rec.key, key, key_size) != 0) return false;
  *after = uint64_t{origin} + e.units;
  return true;
}

Status Walk::First(RecordRef *out, bool *found) {
  uint64_t next;
  return StepFrom(header_->data_start(), out, found, &next);
}

Status Walk::Next(const char *key, uint32_t key_size, RecordRef *out, bool *found) {
  const uint32_t fp = KeyFingerprint(key, key_size);
  const uint64_t entry = positions_[fp % kPositions];
  uint64_t after = 0, next;
  // The high half of the entry is the fingerprint, and the cast keeps the low half, the origin.
  if ((entry >> 32) == fp && OriginHolds(static_cast<uint32_t>(entry), key, key_size, &after))
    return StepFrom(after, out, found, &next);
  // Not remembered: the key's row gives its record, and the record its
  // origin.
  Location loc;
  KESH_RETURN_IF_ERROR(lookup_->Locate(key, key_size, RowHash(key, key_size), false, &loc));
  if (!loc.found) {
    *found = false;
    return Status::Ok();
  }
  // Unlike a remembered entry, this origin comes from the record just located, so a mismatch is
  // reported as damage rather than retried.
  if (!OriginHolds(loc.record.origin, key, key_size, &after))
    return Damaged(damage_, "moved record's origin is not its forward",
                   header_->Bytes(loc.record.unit) + kLinkOffset);
  return StepFrom(after, out, found, &next);
}

}  // namespace kesh::native
