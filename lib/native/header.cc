/*
 * Turns the header struct into its bytes in block 0 and back, and judges whether decoded values
 * can be used. EncodeHeader writes the root line and leaves the rest to EncodeHot;
 * ChangedHeaderWords walks the same layout but yields only the words that differ from given bytes.
 * DecodeHeader copies values without judging them, so CheckHeader has to pass before sizes, shifts
 * or places are relied on. CheckHeader tests neither magic nor version.
 */
#include "native/header.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/extent.h"
#include "native/journal.h"
#include "native/shared_area.h"

namespace kesh::native {

// The range test also rules out 0, which the power-of-two test alone would let through.
bool IsValidBlockSize(uint32_t b) {
  return b >= kMinBlockSize && b <= kMaxBlockSize && (b & (b - 1)) == 0;
}

// For example 48 is refused, since 48 & 47 is 32, and 512 passes only with blocks of at least 512
// bytes.
bool IsValidUnitSize(uint32_t u, uint32_t block_size) {
  if (u == 0) return true;
  return u >= (1u << kMinUnitShift) && u <= (1u << kMaxUnitShift) && (u & (u - 1)) == 0 &&
         u <= block_size;
}

// Rounds up to whole units, counting the extent word. With 10 bits and 32-byte units the entries
// alone fill 4096 / 32 = 128 units, so the word in front of them costs one more.
uint32_t DirectoryUnits(uint32_t dir_bits, uint32_t unit_shift) {
  const uint64_t bytes = kExtentWordSize + (uint64_t{4} << dir_bits);
  return static_cast<uint32_t>((bytes + (uint64_t{1} << unit_shift) - 1) >> unit_shift);
}

uint32_t Header::dir_units() const { return DirectoryUnits(dir_bits, unit_shift); }
uint64_t Header::dir_entries_offset() const { return Bytes(dir) + kExtentWordSize; }

// d is the start of the header block, not of the hot lines, because the offsets count from the
// block's start.
void EncodeHot(const Header &h, char *d) {
  EncodeU32(d + kOffNextBlock, h.next_block);
  EncodeU32(d + kOffRecordCount, h.record_count);
  EncodeU32(d + kOffJournalEpoch, h.journal_epoch);
  EncodeU32(d + kOffJournalEpoch + 4, 0);
  EncodeU64(d + kOffAppliedSequence, h.applied_sequence);
  EncodeU64(d + kOffEpochBase, h.epoch_base);
  EncodeU64(d + kOffBinMask, h.bin_mask);
  // Zeroes the gap at offsets 104 to 127, so the encoding is fully determined by the struct.
  for (uint32_t o = kOffBinMask + 8; o < kOffBinHeads; o += 4) EncodeU32(d + o, 0);
  for (uint32_t k = 0; k < kBins; ++k) EncodeU32(d + kOffBinHeads + 4 * k, h.bins[k]);
}

namespace {

// The root's fields in the order of their words from offset 0.
constexpr uint32_t kRootFields = kOffJournalSlot / 4 + 1;
// The order here must match both the offsets and the list in DecodeHeader, since each field's
// offset is taken as 4 times its index. kRootFields is 40 / 4 + 1 = 11.
void RootFields(const Header &h, uint32_t *out) {
  const uint32_t root[kRootFields] = {h.magic,  h.version,     h.block_size, h.unit_shift,
                                      h.dir,    h.dir_bits,    h.bucket_size, h.bucket_elems,
                                      h.shared, h.journal,     h.journal_slot};
  std::memcpy(out, root, sizeof root);
}

}  // namespace

void EncodeHeader(const Header &h, char *d) {
  uint32_t root[kRootFields];
  RootFields(h, root);
  for (uint32_t i = 0; i < kRootFields; ++i) EncodeU32(d + 4 * i, root[i]);
  for (uint32_t o = 4 * kRootFields; o < kRootEnd; o += 4) EncodeU32(d + o, 0);
  EncodeHot(h, d);
}

// Field by field as EncodeHot and EncodeHeader write them (a field added
// there is added here; tests/unit/header_test.cc changes each in turn).
uint32_t ChangedHeaderWords(const Header &h, const char *now, HeaderWord *out) {
  uint32_t n = 0;
  // Appends in call order, so the calls below must go by rising offset to keep the output sorted.
  auto u32 = [&](uint32_t offset, uint32_t value) {
    if (DecodeU32(now + offset) != value) out[n++] = HeaderWord{offset, value};
  };
  // The low half comes first, as in the little-endian encoding, and each half is compared alone:
  // setting only bit 40 of the bin mask yields one word, at offset 100.
  auto u64 = [&](uint32_t offset, uint64_t value) {
    u32(offset, static_cast<uint32_t>(value));
    u32(offset + 4, static_cast<uint32_t>(value >> 32));
  };
  // On a little-endian machine the root fields and the bins lie in the
  // struct as they are encoded: one memcmp passes each over when it is
  // unchanged, as it is in nearly every change.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // The memcmp below reads 44 bytes from magic on, which is right only while the root fields stay
  // contiguous in the struct.
  static_assert(offsetof(Header, journal_slot) - offsetof(Header, magic) == kOffJournalSlot);
  if (!kLittle || std::memcmp(&h.magic, now, kOffJournalSlot + 4) != 0) {
    uint32_t root[kRootFields];
    RootFields(h, root);
    for (uint32_t i = 0; i < kRootFields; ++i) u32(4 * i, root[i]);
  }
  u32(kOffNextBlock, h.next_block);
  u32(kOffRecordCount, h.record_count);
  u32(kOffJournalEpoch, h.journal_epoch);
  u64(kOffEpochBase, h.epoch_base);
  u64(kOffBinMask, h.bin_mask);
  // The bins, 16 to a line: a change that touches them touches one or two
  // of their four lines.
  if (!kLittle || std::memcmp(h.bins, now + kOffBinHeads, sizeof h.bins) != 0) {
    constexpr uint32_t kPerLine = 16;
    for (uint32_t k = 0; k < kBins; k += kPerLine) {
      const uint32_t at = kOffBinHeads + 4 * k;
      // Skips an unchanged line of 64 bytes. If only bin 20 changed, the line from k = 16 at
      // offset 192 is searched and gives one word at offset 208.
      if (kLittle && std::memcmp(h.bins + k, now + at, 4 * kPerLine) == 0) continue;
      for (uint32_t j = 0; j < kPerLine; ++j) u32(at + 4 * j, h.bins[k + j]);
    }
  }
  return n;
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

// The order of the checks matters: later ones compute with values that earlier ones have bounded.
// The first failure is reported with the offset of the field concerned.
Status CheckHeader(const Header &h, uint64_t file_size, DamageRecord *dmg) {
  if (!IsValidBlockSize(h.block_size)) return Damaged(dmg, "block size out of range", kOffBlockSize);
  // The shift is bounded before unit() uses it, as || stops at the first true operand. Every
  // Bytes() call below depends on this; a 32-bit count shifted by at most 9 cannot overflow 64
  // bits.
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
  // data_start is summed in 64 bits, so large journal fields cannot wrap round to a small value.
  if (data_start > h.next_block) return Damaged(dmg, "journal runs past next block", kOffJournal);
  const uint64_t bucket_bytes = h.bucket_bytes();
  // The row count is stored although it follows from the bucket's size, so the two must agree
  // exactly.
  if (bucket_bytes < kBucketHeaderSize + uint64_t{kRowSize} * kMinBucketElems ||
      bucket_bytes > kMaxBucketSize || h.bucket_elems != BucketElemsFor(bucket_bytes))
    return Damaged(dmg, "bucket size or bucket elems out of range", kOffBucketSize);
  if (slot_bytes < JournalSlotFor(h.block_size, bucket_bytes))
    return Damaged(dmg, "journal slot too small for the bucket size", kOffJournalSlot);
  // Must come before dir_units(), which shifts by dir_bits.
  if (h.dir_bits > kMaxDirBits) return Damaged(dmg, "directory bits out of range", kOffDirBits);
  if (h.dir < data_start || !RangeInside(h.dir, h.dir_units(), h.next_block))
    return Damaged(dmg, "directory outside the used file", kOffDir);
  if ((h.bin_mask & 1) != 0) return Damaged(dmg, "bin 0 is not empty", kOffBinMask);
  // Bin 0's head has no mask bit to agree with, so it is checked apart from the loop, and 0 means
  // that no free extent ends at next block.
  if (h.bins[kTailFree] != 0 && (h.bins[kTailFree] < data_start || h.bins[kTailFree] >= h.next_block))
    return Damaged(dmg, "free extent at next block outside the used file", kOffBinHeads);
  for (uint32_t k = 1; k < kBins; ++k) {
    const bool set = (h.bin_mask >> k) & 1;
    // A head of 0 can stand for an empty bin because unit 0 belongs to the header block and is
    // never a free extent.
    if (set != (h.bins[k] != 0))
      return Damaged(dmg, "bin mask disagrees with the bin heads", kOffBinHeads + 4 * k);
    if (set && (h.bins[k] < data_start || h.bins[k] >= h.next_block))
      return Damaged(dmg, "bin head outside the used file", kOffBinHeads + 4 * k);
  }
  return Status::Ok();
}

}  // namespace kesh::native
