// A bucket (docs/format.md, "Buckets"): an extent of `bucket size` units
// holding a 16-byte head (the extent word, its local depth "bits", its
// count of used rows, a tag) and an open-addressed hash table of 8-byte
// rows (u32 hash value, u32 record unit). A row's home is hash % elems; a
// key lives on the first row at or after its home (wrapping) that holds it,
// and no unused row comes between home and the key (linear probing, kept by
// backward-shift deletion). An unused row has hash value kEmptyHash.
#ifndef KESH_NATIVE_BUCKET_H
#define KESH_NATIVE_BUCKET_H

#include <cstdint>

#include "common/coding.h"
#include "common/status.h"
#include "native/header.h"

namespace kesh::native {

constexpr uint32_t kBucketTag = 0x4B424B54;  // "TKBK" on disk
constexpr uint32_t kBucketHeaderSize = 16;
constexpr uint32_t kRowSize = 8;
constexpr uint32_t kEmptyHash = 0xFFFFFFFFu;
constexpr uint32_t kMinBucketElems = 16;
constexpr uint32_t kMaxBucketSize = 1u << 20;

enum BucketOffset : uint32_t {
  kBOffWord = 0,
  kBOffBits = 4,
  kBOffCount = 8,
  kBOffTag = 12,
  kBOffRows = 16,
};

inline uint32_t BucketElemsFor(uint64_t bucket_bytes) {
  return static_cast<uint32_t>((bucket_bytes - kBucketHeaderSize) / kRowSize);
}

// A bucket splits when an insert finds it this full: linear probing stays
// short (a miss probes about 32 rows at 7/8, a handful at the usual fill).
inline uint32_t SplitThreshold(uint32_t elems) { return elems - elems / 8; }

struct Row {
  uint32_t hash = kEmptyHash;
  uint32_t address = 0;  // unit of the record
  bool empty() const { return hash == kEmptyHash; }
};

// The bucket's depth and count, decoded.
struct BucketHead {
  uint32_t bits = 0;
  uint32_t count = 0;
};

// Where row i lies, counted from the bucket's start.
inline uint32_t RowOffset(uint32_t i) { return kBOffRows + kRowSize * i; }

inline Row ReadRow(const char *bucket, uint32_t i) {
  const char *p = bucket + RowOffset(i);
  return Row{DecodeU32(p), DecodeU32(p + 4)};
}
inline void EncodeRow(Row r, char *dst) {  // kRowSize bytes
  EncodeU32(dst, r.hash);
  EncodeU32(dst + 4, r.address);
}
inline void WriteRow(char *bucket, uint32_t i, Row r) { EncodeRow(r, bucket + RowOffset(i)); }

inline void DecodeBucketHead(const char *b, BucketHead *h) {
  h->bits = DecodeU32(b + kBOffBits);
  h->count = DecodeU32(b + kBOffCount);
}

// Checks a bucket's own fields before anything trusts them: its extent
// word (a bucket of the header's bucket size), its tag, count within
// elems, bits within the directory's bits. offset: the bucket's byte
// offset, for the damage record.
Status CheckBucket(const char *bucket, uint64_t offset, const Header &hdr, DamageRecord *damage);

// Formats an empty bucket of depth bits (bucket_bytes bytes at dst); its
// extent word says prev_free.
void InitBucket(char *dst, uint64_t bucket_bytes, uint32_t units, uint32_t bits, bool prev_free);

// Puts row r into the first unused row at or after its home. The caller
// guarantees a free row exists.
void PlaceRow(char *bucket, uint32_t elems, Row r);

// The rows a delete of row `slot` rewrites, by backward shift: each later
// row of the same probe run whose home does not lie cyclically in (hole,
// row] moves into the hole, so that no lookup meets an unused row before
// its key. put(i, row) is called for every row written, the last time with
// an unused row. Rows move by their stored hash values, so each is first
// shown to belongs(hash): when it says no, the shift stops there, *bad is
// that row, and false is returned (rows put before it must be dropped).
template <typename Belongs, typename Put>
bool ShiftRowsBack(const char *bucket, uint32_t elems, uint32_t slot, Belongs belongs, Put put,
                   uint32_t *bad) {
  uint32_t hole = slot;
  uint32_t j = hole;
  for (uint32_t steps = 1; steps < elems; ++steps) {
    j = (j + 1 == elems) ? 0 : j + 1;
    const Row r = ReadRow(bucket, j);
    if (r.empty()) break;
    if (!belongs(r.hash)) {
      *bad = j;
      return false;
    }
    const uint32_t home = r.hash % elems;
    const bool stays = (hole <= j) ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    put(hole, r);
    hole = j;
  }
  put(hole, Row{});
  return true;
}

}  // namespace kesh::native

#endif  // KESH_NATIVE_BUCKET_H
