// The file header (docs/format.md, "Header block"): block 0 of every native
// database. The fixed part is 64 bytes of little-endian u32 fields; the
// rest of the block is the header's avail table (avail.h).
#ifndef KESH_NATIVE_HEADER_H
#define KESH_NATIVE_HEADER_H

#include <cstdint>

#include "common/status.h"
#include "native/avail.h"

namespace kesh::native {

constexpr uint32_t kMagic = 0x6B657368;  // "kesh"; also tells the byte order
// The magic's place while a new file is being laid out.
constexpr uint32_t kLayoutMagic = 0x6B657300;
// A file of zeros up to this size is an unfinished layout.
constexpr uint64_t kMaxUnfinishedSize = 4u << 20;
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kHeaderFixedSize = 64;
constexpr uint32_t kDefaultBlockSize = 4096;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 65536;
// Every address, next block included, is below 2^31 so that it fits the
// view's signed ints: the used file is at most kMaxFileSize - 1 bytes (the
// preallocated tail may reach kMaxFileSize, the mapping's reservation).
constexpr uint64_t kMaxFileSize = uint64_t{1} << 31;

// Field offsets in the header block.
enum HeaderOffset : uint32_t {
  kOffMagic = 0,
  kOffVersion = 4,
  kOffBlockSize = 8,
  kOffDir = 12,
  kOffDirSize = 16,
  kOffDirBits = 20,
  kOffBucketSize = 24,
  kOffBucketElems = 28,
  kOffNextBlock = 32,
  kOffJournal = 36,
  kOffJournalSlot = 40,
  kOffRecordCount = 44,
  kOffAvailSize = 48,
  kOffAvailCount = 52,
  kOffAvailNext = 56,
  kOffJournalEpoch = 60,
  kOffAvailTable = 64,
};

struct Header {
  uint32_t magic = kMagic;
  uint32_t version = kFormatVersion;
  uint32_t block_size = 0;
  uint32_t dir = 0;
  uint32_t dir_size = 0;
  uint32_t dir_bits = 0;
  uint32_t bucket_size = 0;
  uint32_t bucket_elems = 0;
  uint32_t next_block = 0;
  uint32_t journal = 0;
  uint32_t journal_slot = 0;
  uint32_t record_count = 0;
  uint32_t avail_size = 0;
  uint32_t avail_count = 0;
  uint32_t avail_next = 0;
  // Seeds every journal record's checksum; raised at each checkpoint
  // (journal.h).
  uint32_t journal_epoch = 0;

  uint32_t dir_entries() const { return dir_size / 4; }
  // First byte after the header block and the journal: where data may live.
  uint64_t data_start() const {
    return static_cast<uint64_t>(journal) + 2ull * journal_slot;
  }
};

bool IsValidBlockSize(uint32_t block_size);

void EncodeHeaderFixed(const Header &h, char *dst);  // 64 bytes
void DecodeHeaderFixed(const char *src, Header *h);

// Checks every header value against the others and the file size, so that
// nothing later has to distrust them. The avail table is checked by
// DecodeAvailTable.
Status CheckHeader(const Header &h, uint64_t file_size, DamageRecord *damage);

}  // namespace kesh::native

#endif  // KESH_NATIVE_HEADER_H
