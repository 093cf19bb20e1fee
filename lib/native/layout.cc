/*
 * Works out every size and position from a geometry in bytes, as counts of units, and only then
 * grows the file and writes it through the mapping. A geometry that does not fit is refused before
 * storage, *header or *structures is touched. The check for an unfinished layout needs no mapping:
 * it reads through the descriptor and judges by the magic word first.
 */
#include "native/layout.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/journal.h"
#include "native/shared_area.h"

namespace kesh::native {

Status LayOut(const Geometry &g, uint64_t unit_limit, Storage *storage, Header *header,
              StructureIndex *structures) {
  if (g.dir_bits > kMaxDirBits) return Status(KESH_ERR_DB_FULL);
  Header h;
  h.block_size = g.block_size;
  h.unit_shift = g.unit_shift;
  h.bucket_size = static_cast<uint32_t>(h.UnitsFor(g.bucket_bytes));
  // Computed from the size after conversion to units, because ReadHeader refuses a header whose
  // bucket_elems does not match it.
  h.bucket_elems = BucketElemsFor(h.bucket_bytes());
  h.shared = static_cast<uint32_t>(h.UnitsFor(g.block_size));
  h.journal = static_cast<uint32_t>(h.UnitsFor(g.block_size + SharedAreaSpan(g.block_size)));
  h.journal_slot = static_cast<uint32_t>(h.UnitsFor(JournalSlotFor(g.block_size, h.bucket_bytes())));
  h.dir_bits = g.dir_bits;
  h.dir = static_cast<uint32_t>(h.data_start());
  const uint64_t dir_units = h.dir_units();
  const uint64_t buckets = uint64_t{1} << g.dir_bits;
  const uint64_t first_bucket = h.dir + dir_units;
  // Kept in 64 bits until the limit check has passed. With first_bucket 100, dir_bits 3 and
  // bucket_size 8, end is 100 + 8 * 8 = 164, the new next_block.
  const uint64_t end = first_bucket + buckets * h.bucket_size;
  if (end > unit_limit) return Status(KESH_ERR_DB_FULL);
  h.next_block = static_cast<uint32_t>(end);
  *header = h;
  KESH_RETURN_IF_ERROR(storage->Grow(h.Bytes(end)));
  char *base = storage->base();
  const bool sync = storage->sync();
  // Zeroed counters are even, which readers take as no change in progress.
  std::memset(base, 0, static_cast<size_t>(h.Bytes(first_bucket)));
  // Set after *header was copied, so the mark reaches the file but not the caller's header.
  h.magic = kLayoutMagic;
  EncodeHeader(h, base);
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  structures->Reset(h.data_start(), end, h.bucket_size);
  EncodeU32(base + h.Bytes(h.dir), ExtentWord(ExtentKind::kDirectory, static_cast<uint32_t>(dir_units), false));
  for (uint64_t i = 0; i < buckets; ++i) {
    const uint64_t unit = first_bucket + i * h.bucket_size;
    // The depth equals the directory's bits, so each bucket has exactly one entry.
    InitBucket(base + h.Bytes(unit), h.bucket_bytes(), h.bucket_size, g.dir_bits, false);
    EncodeU32(base + DirEntryOffset(h, h.dir, i), static_cast<uint32_t>(unit));
    (void)structures->AddBucket(static_cast<uint32_t>(unit));
  }
  structures->SetDirectory(h.dir, static_cast<uint32_t>(dir_units));
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  EncodeU32(base + kOffMagic, kMagic);
  if (sync) KESH_RETURN_IF_ERROR(storage->FlushAll());
  return Status::Ok();
}

bool UnfinishedLayout(int fd, uint64_t size) {
  char head[kRootEnd];
  if (size < kRootEnd || ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return false;
  const uint32_t magic = DecodeU32(head + kOffMagic);
  if (magic == kLayoutMagic) return true;
  // The size cap also bounds the buffer allocated below.
  if (magic != 0 || size > kMaxUnfinishedSize) return false;
  std::vector<char> all(static_cast<size_t>(size));
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return false;
  return std::all_of(all.begin(), all.end(), [](char c) { return c == 0; });
}

}  // namespace kesh::native
