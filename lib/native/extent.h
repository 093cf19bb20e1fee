// Extents of the data area (docs/format.md, "Data area"): from the end of
// the journal to `next block` the file is a sequence of extents, each a
// whole number of units long, each starting with a u32 extent word:
//
//   bits 0-3   kind (ExtentKind; 0 and 8..15 are damage)
//   bit 4      the extent right before this one is free
//   bits 5-31  length in units, 1 .. kMaxExtentUnits
//
// So a walk of the file needs nothing but the words to step from extent to
// extent, and freeing an extent finds both neighbours at once: the one
// after it from its length, the one before it from the free bit and the
// free extent's boundary tag (free_space.h).
//
// Free extent: the word, u32 next, u32 prev (units; 0 = none) in its bin's
// list, and its length again in its last 4 bytes (the boundary tag). At 32
// bytes a unit, a free extent of one unit holds all four.
#ifndef KESH_NATIVE_EXTENT_H
#define KESH_NATIVE_EXTENT_H

#include <cstdint>

namespace kesh::native {

enum class ExtentKind : uint32_t {
  kNone = 0,  // never written by this library: zeros are damage
  kRecord = 1,
  kMoved = 2,    // a record written elsewhere by a replace: u32 origin after the word
  kForward = 3,  // where a moved record's key was first stored: u32 target after the word
  kFree = 4,
  kBucket = 5,
  kDirectory = 6,
  // Reserved in the file (never written there as an extent's own word).
  // In an open batch's private view only: an extent the batch freed,
  // released when it commits (batch.cc).
  kJournalOverflow = 7,
};

constexpr uint32_t kExtentWordSize = 4;
constexpr uint32_t kPrevFreeBit = 1u << 4;
constexpr uint32_t kMaxExtentUnits = (1u << 27) - 1;

struct ExtentHead {
  ExtentKind kind = ExtentKind::kNone;
  uint32_t units = 0;
  bool prev_free = false;
};

inline uint32_t ExtentWord(ExtentKind kind, uint32_t units, bool prev_free) {
  return static_cast<uint32_t>(kind) | (prev_free ? kPrevFreeBit : 0) | (units << 5);
}

inline ExtentHead DecodeExtentWord(uint32_t w) {
  const uint32_t kind = w & 0xF;
  ExtentHead h;
  h.kind = kind >= 1 && kind <= 7 ? static_cast<ExtentKind>(kind) : ExtentKind::kNone;
  h.units = w >> 5;
  h.prev_free = (w & kPrevFreeBit) != 0;
  return h;
}

// Free extents: the fields after the word.
enum FreeExtentOffset : uint32_t { kFOffNext = 4, kFOffPrev = 8 };
constexpr uint32_t kFreeTagSize = 4;  // the length again, in the extent's last 4 bytes

// Moved records and forwards: the other one's address, after the word.
constexpr uint32_t kLinkOffset = 4;

}  // namespace kesh::native

#endif  // KESH_NATIVE_EXTENT_H
