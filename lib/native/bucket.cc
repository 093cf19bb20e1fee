/*
 * Validates a bucket's head against the file header, formats an empty bucket and fills rows by
 * linear probing, all directly on the encoded bytes.
 */
#include "native/bucket.h"

#include <cstring>

#include "native/extent.h"

namespace kesh::native {

// Stops at the first mismatch and reads only the head, so a passing bucket may still hold bad
// rows.
Status CheckBucket(const char *b, uint64_t offset, const Header &hdr, DamageRecord *dmg) {
  const ExtentHead e = DecodeExtentWord(DecodeU32(b + kBOffWord));
  if (e.kind != ExtentKind::kBucket || e.units != hdr.bucket_size ||
      DecodeU32(b + kBOffTag) != kBucketTag)
    return Damaged(dmg, "directory entry does not point at a bucket", offset + kBOffTag);
  BucketHead h;
  DecodeBucketHead(b, &h);
  if (h.count > hdr.bucket_elems)
    return Damaged(dmg, "bucket count exceeds bucket elems", offset + kBOffCount);
  if (h.bits > hdr.dir_bits)
    return Damaged(dmg, "bucket bits exceed directory bits", offset + kBOffBits);
  return Status::Ok();
}

void InitBucket(char *dst, uint64_t bytes, uint32_t units, uint32_t bits, bool prev_free) {
  EncodeU32(dst + kBOffWord, ExtentWord(ExtentKind::kBucket, units, prev_free));
  EncodeU32(dst + kBOffBits, bits);
  EncodeU32(dst + kBOffCount, 0);
  EncodeU32(dst + kBOffTag, kBucketTag);
  const uint32_t elems = BucketElemsFor(bytes);
  // An unused row is all ones (hash kEmptyHash) but for its address 0.
  for (uint32_t i = 0; i < elems; ++i) WriteRow(dst, i, Row{});
  // Row division can leave up to 7 bytes over; zeroing them leaves no byte of the bucket unset.
  std::memset(dst + RowOffset(elems), 0, bytes - RowOffset(elems));
}

// Leaves the head's count unchanged. With 16 elems, hash 31 starts at row 15 and, if that is used,
// wraps to row 0.
void PlaceRow(char *bucket, uint32_t elems, Row r) {
  uint32_t i = r.hash % elems;
  while (!ReadRow(bucket, i).empty()) i = (i + 1 == elems) ? 0 : i + 1;
  WriteRow(bucket, i, r);
}

}  // namespace kesh::native
