// The file header (docs/format.md, "Header block"): block 0 of every native
// database. Its first 64-byte line holds the root fields, which change only
// when the directory moves or the file is made; the hot fields that nearly
// every change rewrites (next block, record count, the bins of free space,
// the applied sequence) follow in lines of their own, so that a reader of
// the root is not disturbed by every store and each part has its own
// change counter (shared_area.h). Every field is little-endian; places and
// lengths are in units (unit.h), sizes of keys and contents in bytes.
#ifndef KESH_NATIVE_HEADER_H
#define KESH_NATIVE_HEADER_H

#include <cstdint>

#include "common/status.h"

namespace kesh::native {

constexpr uint32_t kMagic = 0x6B657368;  // "kesh"; also tells the byte order
// The magic's place while a new file is being laid out.
constexpr uint32_t kLayoutMagic = 0x6B657300;
// A file of zeros up to this size is an unfinished layout.
constexpr uint64_t kMaxUnfinishedSize = 4u << 20;
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kDefaultBlockSize = 4096;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 65536;

// Units: every place in the file is a u32 count of units of 2^shift bytes.
constexpr uint32_t kMinUnitShift = 5;  // 32 bytes
constexpr uint32_t kMaxUnitShift = 9;  // 512 bytes
constexpr uint32_t kDefaultUnitShift = 5;
// next block stays below 2^31 units, so that every place shows in the
// inspection view as a non-negative int (64 GiB at 32 bytes a unit, 1 TiB
// at 512).
constexpr uint64_t kUnitLimit = uint64_t{1} << 31;

// The directory's largest depth: 2^28 entries of 4 bytes, so that its size
// in bytes (which the view shows) stays an int.
constexpr uint32_t kMaxDirBits = 28;

// The bins of free space (free_space.h). Bin 0 is no bin: its head names
// the free extent that ends at next block, or is 0 (its mask bit is 0).
constexpr uint32_t kBins = 64;
constexpr uint32_t kTailFree = 0;

// Field offsets in the header block: the root line, then the hot lines.
enum HeaderOffset : uint32_t {
  kOffMagic = 0,
  kOffVersion = 4,
  kOffBlockSize = 8,
  kOffUnitShift = 12,
  kOffDir = 16,
  kOffDirBits = 20,
  kOffBucketSize = 24,
  kOffBucketElems = 28,
  kOffShared = 32,
  kOffJournal = 36,
  kOffJournalSlot = 40,
  kRootEnd = 64,
  kOffNextBlock = 64,
  kOffRecordCount = 68,
  kOffJournalEpoch = 72,
  kOffAppliedSequence = 80,  // u64
  kOffEpochBase = 88,        // u64
  kOffBinMask = 96,          // u64
  kOffBinHeads = 128,        // kBins u32
  kHeaderEnd = kOffBinHeads + 4 * kBins,
};

struct Header {
  // Root.
  uint32_t magic = kMagic;
  uint32_t version = kFormatVersion;
  uint32_t block_size = 0;    // bytes
  uint32_t unit_shift = 0;    // log2 of the unit
  uint32_t dir = 0;           // unit of the directory extent
  uint32_t dir_bits = 0;
  uint32_t bucket_size = 0;   // units
  uint32_t bucket_elems = 0;  // rows of every bucket
  uint32_t shared = 0;        // unit of the shared area
  uint32_t journal = 0;       // unit of the journal ring
  uint32_t journal_slot = 0;  // units: half the ring
  // Hot.
  uint32_t next_block = 0;  // unit past the last extent
  uint32_t record_count = 0;
  // Seeds every journal record's checksum; raised at each checkpoint.
  uint32_t journal_epoch = 0;
  // The sequence of the last journal record applied in place, and that of
  // the last record before the current epoch (journal.h).
  uint64_t applied_sequence = 0;
  uint64_t epoch_base = 0;
  uint64_t bin_mask = 0;  // bit k: bin k is not empty
  uint32_t bins[kBins] = {};

  uint64_t unit() const { return uint64_t{1} << unit_shift; }
  uint64_t Bytes(uint64_t units) const { return units << unit_shift; }
  uint64_t UnitsFor(uint64_t bytes) const { return (bytes + unit() - 1) >> unit_shift; }
  uint64_t bucket_bytes() const { return Bytes(bucket_size); }
  uint32_t dir_entries() const { return uint32_t{1} << dir_bits; }
  uint64_t dir_bytes() const { return uint64_t{4} << dir_bits; }  // the entries
  uint32_t dir_units() const;                                     // the extent
  // Byte offset of directory entry 0 (after the extent word).
  uint64_t dir_entries_offset() const;
  // First unit after the header block, the shared area and the journal:
  // where the data area begins.
  uint64_t data_start() const { return uint64_t{journal} + 2ull * journal_slot; }
  uint64_t journal_bytes() const { return Bytes(2ull * journal_slot); }
};

bool IsValidBlockSize(uint32_t block_size);
// A unit size asked for by a caller: 0 (the default), or a power of two
// from 32 to 512 no larger than the block size.
bool IsValidUnitSize(uint32_t unit_size, uint32_t block_size);

// The directory extent's length for 2^bits entries.
uint32_t DirectoryUnits(uint32_t dir_bits, uint32_t unit_shift);

// kHeaderEnd bytes: the root line and the hot lines.
void EncodeHeader(const Header &h, char *dst);
// A word of the header's encoding: its byte offset and its value.
struct HeaderWord {
  uint32_t offset;
  uint32_t value;
};
// The words of h's encoding (EncodeHeader) that differ from the bytes at
// `now` (kHeaderEnd of them), in offset order, into out (room for
// kHeaderEnd / 4); returns how many. The applied sequence is never among
// them (a change journals it as its record's last entry), nor the zero
// words between fields. Each field is compared with its bytes in place, so
// the header is never encoded whole: encoding all of it and comparing it
// line by line was about 900 of an insert's 4,100 instructions.
uint32_t ChangedHeaderWords(const Header &h, const char *now, HeaderWord *out);
void DecodeHeader(const char *src, Header *h);
// The hot lines only (from kRootEnd on).
void EncodeHot(const Header &h, char *dst_block);

// Checks every header value against the others and the file size, so that
// nothing later has to distrust them: sizes and places in range, in 64-bit
// arithmetic, the directory extent inside the used file, the bins' mask
// agreeing with their heads. The extents the bins name are checked by
// FreeSpace::CheckBins, the directory's word by recovery.
Status CheckHeader(const Header &h, uint64_t file_size, DamageRecord *damage);

}  // namespace kesh::native

#endif  // KESH_NATIVE_HEADER_H
