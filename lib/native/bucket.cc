#include "native/bucket.h"

#include <cstring>

namespace kesh::native {

void DecodeBucketHead(const char *b, BucketHead *h) {
  h->avail_count = DecodeU32(b + kBOffAvailCount);
  for (uint32_t i = 0; i < kBucketAvailSlots; ++i)
    h->avail[i] = DecodeAvailEntry(b + kBOffAvail + kAvailEntrySize * i);
  h->bits = DecodeU32(b + kBOffBits);
  h->count = DecodeU32(b + kBOffCount);
}

void EncodeBucketHead(const BucketHead &h, char *b) {
  EncodeU32(b + kBOffAvailCount, h.avail_count);
  for (uint32_t i = 0; i < kBucketAvailSlots; ++i)
    EncodeAvailEntry(h.avail[i], b + kBOffAvail + kAvailEntrySize * i);
  EncodeU32(b + kBOffBits, h.bits);
  EncodeU32(b + kBOffCount, h.count);
  EncodeU32(b + kBOffTag, kBucketTag);
}

Status CheckBucket(const char *b, uint64_t offset, const Header &hdr, DamageRecord *dmg) {
  if (DecodeU32(b + kBOffTag) != kBucketTag)
    return Damaged(dmg, "directory entry does not point at a bucket", offset + kBOffTag);
  BucketHead h;
  DecodeBucketHead(b, &h);
  if (h.count > hdr.bucket_elems) return Damaged(dmg, "bucket count exceeds bucket elems", offset + kBOffCount);
  if (h.bits > hdr.dir_bits) return Damaged(dmg, "bucket bits exceed directory bits", offset + kBOffBits);
  if (h.avail_count > kBucketAvailSlots)
    return Damaged(dmg, "bucket avail count exceeds six", offset + kBOffAvailCount);
  for (uint32_t i = 0; i < h.avail_count; ++i) {
    const AvailEntry &e = h.avail[i];
    if (e.size == 0 || e.address < hdr.data_start() || !RangeInside(e.address, e.size, hdr.next_block))
      return Damaged(dmg, "bucket avail entry outside the used file", offset + kBOffAvail + 8 * i);
  }
  return Status::Ok();
}

void InitBucket(char *dst, uint32_t size, uint32_t bits) {
  std::memset(dst, 0, kBucketHeaderSize);
  BucketHead h;
  h.bits = bits;
  EncodeBucketHead(h, dst);
  uint32_t elems = BucketElemsFor(size);
  for (uint32_t i = 0; i < elems; ++i) WriteRow(dst, i, Row{});
  std::memset(dst + RowOffset(elems), 0, size - RowOffset(elems));
}

void PlaceRow(char *bucket, uint32_t elems, Row r) {
  uint32_t i = r.hash % elems;
  while (!ReadRow(bucket, i).empty()) i = (i + 1 == elems) ? 0 : i + 1;
  WriteRow(bucket, i, r);
}

}  // namespace kesh::native
