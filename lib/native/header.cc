#include "native/header.h"

#include "common/coding.h"
#include "native/bucket.h"
#include "native/journal.h"

namespace kesh::native {

bool IsValidBlockSize(uint32_t b) {
  return b >= kMinBlockSize && b <= kMaxBlockSize && (b & (b - 1)) == 0;
}

void EncodeHeaderFixed(const Header &h, char *d) {
  const uint32_t v[16] = {h.magic,       h.version,      h.block_size, h.dir,
                          h.dir_size,    h.dir_bits,     h.bucket_size, h.bucket_elems,
                          h.next_block,  h.journal,      h.journal_slot, h.record_count,
                          h.avail_size,  h.avail_count,  h.avail_next, h.journal_epoch};
  for (int i = 0; i < 16; ++i) EncodeU32(d + 4 * i, v[i]);
}

void DecodeHeaderFixed(const char *s, Header *h) {
  uint32_t *v[16] = {&h->magic,      &h->version,     &h->block_size,  &h->dir,
                     &h->dir_size,   &h->dir_bits,    &h->bucket_size, &h->bucket_elems,
                     &h->next_block, &h->journal,     &h->journal_slot, &h->record_count,
                     &h->avail_size, &h->avail_count, &h->avail_next,  &h->journal_epoch};
  for (int i = 0; i < 16; ++i) *v[i] = DecodeU32(s + 4 * i);
}

Status CheckHeader(const Header &h, uint64_t file_size, DamageRecord *dmg) {
  if (!IsValidBlockSize(h.block_size)) return Damaged(dmg, "block size out of range", kOffBlockSize);
  if (h.avail_size != (h.block_size - kHeaderFixedSize) / kAvailEntrySize)
    return Damaged(dmg, "avail size does not match the block size", kOffAvailSize);
  if (h.avail_count > h.avail_size) return Damaged(dmg, "avail count exceeds avail size", kOffAvailCount);
  if (h.next_block > file_size || h.next_block >= kMaxFileSize)
    return Damaged(dmg, "next block past the end of the file", kOffNextBlock);
  if (h.journal != h.block_size) return Damaged(dmg, "journal not after the header", kOffJournal);
  if (h.journal_slot < kJournalMinSlot || h.journal_slot > kJournalMaxSlot ||
      h.journal_slot % h.block_size != 0)
    return Damaged(dmg, "journal slot size out of range", kOffJournalSlot);
  uint64_t data_start = h.data_start();
  if (data_start > h.next_block) return Damaged(dmg, "journal runs past next block", kOffJournal);
  if (h.bucket_size < kBucketHeaderSize + 8 * kMinBucketElems || h.bucket_size > kMaxBucketSize ||
      h.bucket_elems != BucketElemsFor(h.bucket_size))
    return Damaged(dmg, "bucket size or bucket elems out of range", kOffBucketSize);
  if (h.journal_slot < JournalSlotFor(h.block_size, h.bucket_size))
    return Damaged(dmg, "journal slot too small for the bucket size", kOffJournalSlot);
  // In 64 bits: 4 << 30 does not fit 32.
  if (h.dir_bits > 30 || h.dir_size != (uint64_t{4} << h.dir_bits))
    return Damaged(dmg, "directory size does not match its bits", kOffDirSize);
  if (h.dir < data_start || !RangeInside(h.dir, h.dir_size, h.next_block))
    return Damaged(dmg, "directory outside the used file", kOffDir);
  if (h.avail_next != 0 &&
      (h.avail_next < data_start || !RangeInside(h.avail_next, h.block_size, h.next_block)))
    return Damaged(dmg, "avail next block outside the used file", kOffAvailNext);
  return Status::Ok();
}

}  // namespace kesh::native
