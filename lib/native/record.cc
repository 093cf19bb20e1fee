#include "native/record.h"

#include <cstring>

#include "common/coding.h"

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
  return false;
}

}  // namespace

uint32_t RecordSize(uint32_t key_size, uint32_t data_size) {
  return VarintSize(key_size) + VarintSize(data_size) + key_size + data_size;
}

void EncodeRecord(char *dst, const char *key, uint32_t key_size, const char *data,
                  uint32_t data_size) {
  char *p = PutVarint(dst, key_size);
  p = PutVarint(p, data_size);
  if (key_size) std::memcpy(p, key, key_size);
  if (data_size) std::memcpy(p + key_size, data, data_size);
}

Status DecodeRecord(const char *base, uint64_t addr, uint64_t data_start, uint64_t limit,
                    DamageRecord *damage, RecordRef *out) {
  if (addr >= limit) return Damaged(damage, "record address past the used file", addr);
  if (addr < data_start) return Damaged(damage, "record address inside the header or journal", addr);
  const char *p = base + addr;
  const char *end = base + limit;
  uint32_t k, d;
  if (limit - addr >= 2 && ((static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1])) & 0x80) == 0) {
    // Both sizes below 128: one byte each (the common case, decoded apart).
    k = static_cast<uint8_t>(p[0]);
    d = static_cast<uint8_t>(p[1]);
    p += 2;
  } else if (!GetVarint(p, end, &k) || !GetVarint(p, end, &d)) {
    return Damaged(damage, "record sizes unreadable", addr);
  }
  if (k > kMaxKeySize || d > kMaxDataSize)
    return Damaged(damage, "record sizes beyond the format's limits", addr);
  uint64_t head = static_cast<uint64_t>(p - (base + addr));
  if (!RangeInside(addr + head, static_cast<uint64_t>(k) + d, limit))
    return Damaged(damage, "record runs past the used file", addr);
  out->key_size = k;
  out->data_size = d;
  out->key = p;
  out->data = p + k;
  out->total = static_cast<uint32_t>(head + k + d);
  return Status::Ok();
}

}  // namespace kesh::native
