/*
 * Writes and reads the head of a stored record: the extent word, the origin unit of a moved
 * record, and two varint sizes, with the key and content bytes behind them. DecodeRecord bounds
 * the unit, the extent and the sizes before it hands out pointers into the mapping, and reports a
 * mismatch as damage at its file offset. DecodeForwarded follows a forward to its target, decodes
 * that with DecodeRecord, and then requires that both ends name each other.
 */
#include "native/record.h"

#include <cstring>

#include "common/coding.h"
#include "native/extent.h"

namespace kesh::native {

namespace {

uint32_t VarintSize(uint32_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first: 300 becomes 0xAC 0x02, that is 0x2C with the continuation bit, then 300
// >> 7 = 2.
char *PutVarint(char *p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Reads a varint of at most 5 bytes from [p, end). False when it runs past
// end, is longer than 32 bits can need, or its fifth byte carries bits above
// bit 31 (they would be lost, and another size read in their place).
bool GetVarint(const char *&p, const char *end, uint32_t *v) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28 && p < end; shift += 7) {
    uint32_t byte = static_cast<uint8_t>(*p++);
    if (shift == 28 && byte > 0x0F) return false;
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return true;
    }
  }
  // Only running out of bytes leads here: a fifth byte with its continuation bit set is above 0x0F
  // and has failed already.
  return false;
}

}  // namespace

// The sum is 64-bit from its first term on. An unmoved record with a 5-byte key and 300 bytes of
// content takes 4 + 1 + 2 + 5 + 300 = 312 bytes; moved, 316.
uint64_t RecordBytes(uint32_t key_size, uint32_t data_size, bool moved) {
  return uint64_t{kExtentWordSize} + (moved ? 4 : 0) + VarintSize(key_size) +
         VarintSize(data_size) + key_size + data_size;
}

uint32_t EncodeRecordHead(char *dst, uint32_t units, bool prev_free, bool moved, uint32_t origin,
                          uint32_t key_size, uint32_t data_size) {
  EncodeU32(dst, ExtentWord(moved ? ExtentKind::kMoved : ExtentKind::kRecord, units, prev_free));
  char *p = dst + kExtentWordSize;
  if (moved) {
    EncodeU32(p, origin);
    p += 4;
  }
  p = PutVarint(p, key_size);
  p = PutVarint(p, data_size);
  return static_cast<uint32_t>(p - dst);
}

Status DecodeRecord(const char *base, const Header &h, uint64_t unit, DamageRecord *damage,
                    RecordRef *out) {
  const uint64_t at = h.Bytes(unit);
  if (unit >= h.next_block) return Damaged(damage, "record address past the used file", at);
  if (unit < h.data_start()) return Damaged(damage, "record address inside the header or journal", at);
  const ExtentHead e = DecodeExtentWord(DecodeU32(base + at));
  if (e.kind != ExtentKind::kRecord && e.kind != ExtentKind::kMoved)
    return Damaged(damage, "row does not point at a record", at);
  // The subtraction cannot wrap, since unit is below next_block by now. Zero units would put `end`
  // before `p`.
  if (e.units == 0 || e.units > h.next_block - unit)
    return Damaged(damage, "record runs past the used file", at);
  const char *p = base + at + kExtentWordSize;
  const char *end = base + at + h.Bytes(e.units);
  // `out` is filled from here on while checks still follow, so its fields mean something only when
  // Ok is returned.
  out->moved = e.kind == ExtentKind::kMoved;
  out->origin = static_cast<uint32_t>(unit);
  if (out->moved) {
    if (end - p < 4) return Damaged(damage, "record sizes unreadable", at);
    out->origin = DecodeU32(p);
    p += 4;
  }
  uint32_t k, d;
  if (end - p >= 2 && ((static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1])) & 0x80) == 0) {
    // Both sizes below 128: one byte each (the common case, decoded apart).
    k = static_cast<uint8_t>(p[0]);
    d = static_cast<uint8_t>(p[1]);
    p += 2;
  } else if (!GetVarint(p, end, &k) || !GetVarint(p, end, &d)) {
    return Damaged(damage, "record sizes unreadable", at);
  }
  if (k > kMaxKeySize || d > kMaxDataSize)
    return Damaged(damage, "record sizes beyond the format's limits", at);
  if (static_cast<uint64_t>(k) + d > static_cast<uint64_t>(end - p))
    return Damaged(damage, "record runs past its extent", at);
  out->unit = static_cast<uint32_t>(unit);
  out->units = e.units;
  out->prev_free = e.prev_free;
  out->key_size = k;
  out->data_size = d;
  out->key = p;
  out->data = p + k;
  return Status::Ok();
}

Status DecodeForwarded(const char *base, const Header &h, uint64_t unit, DamageRecord *damage,
                       RecordRef *out) {
  const uint64_t at = h.Bytes(unit);
  // Neither `unit` nor the kind of its extent is checked here: the caller must already know that a
  // forward stands there.
  const uint32_t target = DecodeU32(base + at + kLinkOffset);
  if (target < h.data_start() || target >= h.next_block)
    return Damaged(damage, "forward points outside the data area", at + kLinkOffset);
  KESH_RETURN_IF_ERROR(DecodeRecord(base, h, target, damage, out));
  // An unmoved record has its own unit as origin, so both tests are needed to prove that the
  // target belongs to this forward.
  if (!out->moved || out->origin != unit)
    return Damaged(damage, "forward and moved record disagree", at + kLinkOffset);
  return Status::Ok();
}

}  // namespace kesh::native
