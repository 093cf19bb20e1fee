// Free extents as the file holds them (docs/format.md, "Free space"): slots
// of (u32 size, u32 address), in the header's avail table, in each bucket's
// six-slot table, and in the chain of avail overflow blocks:
//
//   avail block (block size bytes): u32 tag "KAVL", u32 count, u32 next
//   block address (0 ends the chain), u32 reserved, then count slots.
//
// This file owns the layout of a slot and of an overflow block; what the
// slots mean to allocation is FreeSpace's (free_space.h).
#ifndef KESH_NATIVE_AVAIL_H
#define KESH_NATIVE_AVAIL_H

#include <cstdint>
#include <vector>

#include "common/coding.h"
#include "common/status.h"

namespace kesh::native {

constexpr uint32_t kAvailEntrySize = 8;          // u32 size, u32 address
constexpr uint32_t kAvailBlockTag = 0x4C56414B;  // "KAVL"
constexpr uint32_t kAvailBlockHeader = 16;
enum AvailBlockOffset : uint32_t { kAOffTag = 0, kAOffCount = 4, kAOffNext = 8 };
// Free extents smaller than this are not worth a slot: they stay lost until
// the next reorganize.
constexpr uint32_t kMinFreeExtent = 8;

struct AvailEntry {
  uint32_t size = 0;
  uint32_t address = 0;
};

inline AvailEntry DecodeAvailEntry(const char *slot) {
  return AvailEntry{DecodeU32(slot), DecodeU32(slot + 4)};
}
inline void EncodeAvailEntry(const AvailEntry &e, char *slot) {
  EncodeU32(slot, e.size);
  EncodeU32(slot + 4, e.address);
}

// Decodes and checks the first count slots of an avail table at src
// (header table or overflow block), every extent inside [data_start, limit).
// table_offset is where the table lies in the file, for the damage record.
Status DecodeAvailTable(const char *src, uint32_t count, uint64_t data_start, uint64_t limit,
                        uint64_t table_offset, DamageRecord *damage, std::vector<AvailEntry> *out);

// The fields of an overflow block before its slots, as read: nothing here
// is checked.
struct AvailBlockHead {
  uint32_t tag = 0;
  uint32_t count = 0;
  uint32_t next = 0;
};
AvailBlockHead DecodeAvailBlockHead(const char *block);
// Slots an overflow block of this size holds.
inline uint32_t AvailBlockCapacity(uint32_t block_size) {
  return (block_size - kAvailBlockHeader) / kAvailEntrySize;
}
// Writes a whole overflow block (block_size bytes at dst): its head and
// the count entries given, zeros after them.
void EncodeAvailBlock(char *dst, uint32_t block_size, const AvailEntry *entries, uint32_t count,
                      uint32_t next);

}  // namespace kesh::native

#endif  // KESH_NATIVE_AVAIL_H
