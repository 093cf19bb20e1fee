// Byte coding: every multi-byte integer in a kesh file is little-endian,
// whatever the machine. These helpers read and write them at any alignment.
#ifndef KESH_COMMON_CODING_H
#define KESH_COMMON_CODING_H

#include <cstdint>
#include <cstring>

namespace kesh {

inline uint16_t DecodeU16(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t DecodeU32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t DecodeU64(const void *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

inline void EncodeU16(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeU32(void *p, uint32_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void EncodeU64(void *p, uint64_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// True when [offset, offset + length) lies inside [0, size), without
// overflow whatever the operands.
inline bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return length <= size && offset <= size - length;
}

}  // namespace kesh

#endif  // KESH_COMMON_CODING_H
