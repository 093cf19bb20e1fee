#include "native/header.h"

#include "common/coding.h"
#include "native/bucket.h"
#include "native/extent.h"
#include "native/journal.h"
#include "native/shared_area.h"

namespace kesh::native {

bool IsValidBlockSize(uint32_t b) {
  return b >= kMinBlockSize && b <= kMaxBlockSize && (b & (b - 1)) == 0;
}

bool IsValidUnitSize(uint32_t u, uint32_t block_size) {
  if (u == 0) return true;
  return u >= (1u << kMinUnitShift) && u <= (1u << kMaxUnitShift) && (u & (u - 1)) == 0 &&
         u <= block_size;
}

uint32_t DirectoryUnits(uint32_t dir_bits, uint32_t unit_shift) {
  const uint64_t bytes = kExtentWordSize + (uint64_t{4} << dir_bits);
  return static_cast<uint32_t>((bytes + (uint64_t{1} << unit_shift) - 1) >> unit_shift);
}

uint32_t Header::dir_units() const { return DirectoryUnits(dir_bits, unit_shift); }
uint64_t Header::dir_entries_offset() const { return Bytes(dir) + kExtentWordSize; }

void EncodeHot(const Header &h, char *d) {
  EncodeU32(d + kOffNextBlock, h.next_block);
  EncodeU32(d + kOffRecordCount, h.record_count);
  EncodeU32(d + kOffJournalEpoch, h.journal_epoch);
  EncodeU32(d + kOffJournalEpoch + 4, 0);
  EncodeU64(d + kOffAppliedSequence, h.applied_sequence);
  EncodeU64(d + kOffEpochBase, h.epoch_base);
  EncodeU64(d + kOffBinMask, h.bin_mask);
  for (uint32_t o = kOffBinMask + 8; o < kOffBinHeads; o += 4) EncodeU32(d + o, 0);
  for (uint32_t k = 0; k < kBins; ++k) EncodeU32(d + kOffBinHeads + 4 * k, h.bins[k]);
}

void EncodeHeader(const Header &h, char *d) {
  const uint32_t root[] = {h.magic,       h.version,      h.block_size, h.unit_shift,
                           h.dir,         h.dir_bits,     h.bucket_size, h.bucket_elems,
                           h.shared,      h.journal,      h.journal_slot};
  for (uint32_t i = 0; i < sizeof root / sizeof root[0]; ++i) EncodeU32(d + 4 * i, root[i]);
  for (uint32_t o = 4 * (sizeof root / sizeof root[0]); o < kRootEnd; o += 4) EncodeU32(d + o, 0);
  EncodeHot(h, d);
}

void DecodeHeader(const char *s, Header *h) {
  uint32_t *root[] = {&h->magic,  &h->version,  &h->block_size, &h->unit_shift,
                      &h->dir,    &h->dir_bits, &h->bucket_size, &h->bucket_elems,
                      &h->shared, &h->journal,  &h->journal_slot};
  for (uint32_t i = 0; i < sizeof root / sizeof root[0]; ++i) *root[i] = DecodeU32(s + 4 * i);
  h->next_block = DecodeU32(s + kOffNextBlock);
  h->record_count = DecodeU32(s + kOffRecordCount);
  h->journal_epoch = DecodeU32(s + kOffJournalEpoch);
  h->applied_sequence = DecodeU64(s + kOffAppliedSequence);
  h->epoch_base = DecodeU64(s + kOffEpochBase);
  h->bin_mask = DecodeU64(s + kOffBinMask);
  for (uint32_t k = 0; k < kBins; ++k) h->bins[k] = DecodeU32(s + kOffBinHeads + 4 * k);
}

Status CheckHeader(const Header &h, uint64_t file_size, DamageRecord *dmg) {
  if (!IsValidBlockSize(h.block_size)) return Damaged(dmg, "block size out of range", kOffBlockSize);
  if (h.unit_shift < kMinUnitShift || h.unit_shift > kMaxUnitShift || h.unit() > h.block_size)
    return Damaged(dmg, "unit size out of range", kOffUnitShift);
  if (h.Bytes(h.shared) != h.block_size)
    return Damaged(dmg, "shared area not after the header block", kOffShared);
  if (h.Bytes(h.journal) != h.block_size + SharedAreaSpan(h.block_size))
    return Damaged(dmg, "journal not after the shared area", kOffJournal);
  const uint64_t slot_bytes = h.Bytes(h.journal_slot);
  if (slot_bytes < kJournalMinSlot || slot_bytes > kJournalMaxSlot || slot_bytes % h.block_size != 0)
    return Damaged(dmg, "journal slot size out of range", kOffJournalSlot);
  if (h.next_block >= kUnitLimit || h.Bytes(h.next_block) > file_size)
    return Damaged(dmg, "next block past the end of the file", kOffNextBlock);
  const uint64_t data_start = h.data_start();
  if (data_start > h.next_block) return Damaged(dmg, "journal runs past next block", kOffJournal);
  const uint64_t bucket_bytes = h.bucket_bytes();
  if (bucket_bytes < kBucketHeaderSize + uint64_t{kRowSize} * kMinBucketElems ||
      bucket_bytes > kMaxBucketSize || h.bucket_elems != BucketElemsFor(bucket_bytes))
    return Damaged(dmg, "bucket size or bucket elems out of range", kOffBucketSize);
  if (slot_bytes < JournalSlotFor(h.block_size, bucket_bytes))
    return Damaged(dmg, "journal slot too small for the bucket size", kOffJournalSlot);
  if (h.dir_bits > kMaxDirBits) return Damaged(dmg, "directory bits out of range", kOffDirBits);
  if (h.dir < data_start || !RangeInside(h.dir, h.dir_units(), h.next_block))
    return Damaged(dmg, "directory outside the used file", kOffDir);
  if ((h.bin_mask & 1) != 0) return Damaged(dmg, "bin 0 is not empty", kOffBinMask);
  if (h.bins[kTailFree] != 0 && (h.bins[kTailFree] < data_start || h.bins[kTailFree] >= h.next_block))
    return Damaged(dmg, "free extent at next block outside the used file", kOffBinHeads);
  for (uint32_t k = 1; k < kBins; ++k) {
    const bool set = (h.bin_mask >> k) & 1;
    if (set != (h.bins[k] != 0))
      return Damaged(dmg, "bin mask disagrees with the bin heads", kOffBinHeads + 4 * k);
    if (set && (h.bins[k] < data_start || h.bins[k] >= h.next_block))
      return Damaged(dmg, "bin head outside the used file", kOffBinHeads + 4 * k);
  }
  return Status::Ok();
}

}  // namespace kesh::native
