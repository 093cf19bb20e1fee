/*
 * Converts free-extent slots and overflow block heads between their bytes in the file and structs.
 * Decoding a table checks each extent, while decoding a head checks nothing.
 */
#include "native/avail.h"

#include <cstring>

namespace kesh::native {

Status DecodeAvailTable(const char *src, uint32_t count, uint64_t data_start, uint64_t limit,
                        uint64_t table_offset, DamageRecord *dmg, std::vector<AvailEntry> *out) {
  // Sized up front, so after a failure *out holds the entries before the bad one and zeros from
  // there on; use it only on success.
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const AvailEntry e = DecodeAvailEntry(src + kAvailEntrySize * i);
    if (e.size == 0 || e.address < data_start || !RangeInside(e.address, e.size, limit))
      return Damaged(dmg, "avail entry outside the used file", table_offset + kAvailEntrySize * i);
    (*out)[i] = e;
  }
  return Status::Ok();
}

AvailBlockHead DecodeAvailBlockHead(const char *b) {
  return AvailBlockHead{DecodeU32(b + kAOffTag), DecodeU32(b + kAOffCount),
                        DecodeU32(b + kAOffNext)};
}

void EncodeAvailBlock(char *b, uint32_t block_size, const AvailEntry *entries, uint32_t count,
                      uint32_t next) {
  // Clears the reserved word and unused slots too. The caller keeps count within
  // AvailBlockCapacity, 510 for a 4096-byte block.
  std::memset(b, 0, block_size);
  EncodeU32(b + kAOffTag, kAvailBlockTag);
  EncodeU32(b + kAOffCount, count);
  EncodeU32(b + kAOffNext, next);
  for (uint32_t i = 0; i < count; ++i)
    EncodeAvailEntry(entries[i], b + kAvailBlockHeader + kAvailEntrySize * i);
}

}  // namespace kesh::native
