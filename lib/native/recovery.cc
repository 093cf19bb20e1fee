#include "native/recovery.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "native/avail.h"
#include "native/directory.h"

namespace kesh::native {

namespace {

Status IndexDirectory(const char *base, const Header &h, StructureIndex *index,
                      DamageRecord *damage) {
  const uint32_t n = h.dir_entries();
  const uint64_t data_start = h.data_start();
  index->Reset(data_start, h.next_block, h.bucket_size, h.block_size);
  for (uint32_t i = 0; i < n;) {
    const uint32_t a = DirEntry(base, h.dir, i);
    if (a < data_start || !RangeInside(a, h.bucket_size, h.next_block))
      return Damaged(damage, "directory entry outside the used file", h.dir + 4ull * i);
    uint32_t j = i + 1;
    while (j < n && DirEntry(base, h.dir, j) == a) ++j;
    const uint32_t length = j - i;
    if ((length & (length - 1)) != 0 || i % length != 0)
      return Damaged(damage, "directory run does not fit one bucket", h.dir + 4ull * i);
    if (!index->AddBucket(a))
      return Damaged(damage,
                     index->HasBucket(a) ? "bucket named by two directory runs" : "buckets overlap",
                     h.dir + 4ull * i);
    i = j;
  }
  if (index->Overlaps(h.dir, h.dir_size))
    return Damaged(damage, "directory overlaps a bucket", kOffDir);
  index->SetDirectory(h.dir, h.dir_size);
  return Status::Ok();
}

// The overflow avail blocks form a chain from the header; a chain longer
// than the file has blocks is a cycle. No block overlaps the directory, a
// bucket or another block.
Status IndexAvailChain(const char *base, const Header &h, StructureIndex *index,
                       DamageRecord *damage) {
  uint64_t steps = 0;
  const uint64_t bound = h.next_block / h.block_size + 1;
  const uint32_t capacity = AvailBlockCapacity(h.block_size);
  std::vector<uint32_t> blocks;
  for (uint32_t at = h.avail_next; at != 0;) {
    if (++steps > bound) return Damaged(damage, "avail chain has a cycle", kOffAvailNext);
    if (at < h.data_start() || !RangeInside(at, h.block_size, h.next_block))
      return Damaged(damage, "avail block outside the used file", at);
    if (index->Overlaps(at, h.block_size))
      return Damaged(damage, "avail block overlaps another structure", at);
    const AvailBlockHead head = DecodeAvailBlockHead(base + at);
    if (head.tag != kAvailBlockTag || head.count > capacity)
      return Damaged(damage, "avail block header unreadable", at);
    blocks.push_back(at);
    at = head.next;
  }
  if (!index->SetAvailBlocks(std::move(blocks)))
    return Damaged(damage, "avail blocks overlap", kOffAvailNext);
  return Status::Ok();
}

}  // namespace

Status RecoverHeader(const Storage &storage, Journal *journal, Header *header,
                     DamageRecord *damage) {
  const char *base = storage.base();
  if (storage.size() < kHeaderFixedSize) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base + kOffMagic) != kMagic) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base + kOffVersion) != kFormatVersion) return Status(KESH_ERR_VERSION);
  const uint64_t limit = std::min<uint64_t>(storage.size(), kMaxFileSize);
  // The journal's place is checked before the journal is trusted.
  Header h;
  DecodeHeaderFixed(base, &h);
  if (!IsValidBlockSize(h.block_size) || h.journal != h.block_size ||
      h.journal_slot < kJournalMinSlot || h.journal_slot > kJournalMaxSlot ||
      !RangeInside(h.journal, 2ull * h.journal_slot, limit))
    return Damaged(damage, "header block or journal out of range", 0);
  journal->Attach(storage.base(), h.journal, h.journal_slot, h.journal_epoch);
  KESH_RETURN_IF_ERROR(journal->Recover(limit, damage));
  DecodeHeaderFixed(base, header);
  if (header->magic != kMagic || header->version != kFormatVersion)
    return Damaged(damage, "journal replay changed the magic", 0);
  return CheckHeader(*header, limit, damage);
}

Status IndexStructures(const char *base, const Header &h, StructureIndex *index,
                       DamageRecord *damage) {
  KESH_RETURN_IF_ERROR(IndexDirectory(base, h, index, damage));
  return IndexAvailChain(base, h, index, damage);
}

}  // namespace kesh::native
