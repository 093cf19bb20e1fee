/*
 * Turns the start of a mapped file into a checked header, then builds an index of the directory
 * and bucket extents. RecoverHeader reads just enough of the header to locate the journal, lets
 * the journal recover, and decodes the header again from the same bytes. IndexStructures takes
 * such a header, since it reads the directory at the place the header gives.
 */
#include "native/recovery.h"

#include <algorithm>

#include "common/coding.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/shared_area.h"

namespace kesh::native {

JournalPlace JournalPlaceOf(const Header &h) {
  JournalPlace p;
  p.offset = h.Bytes(h.journal);
  p.ring_bytes = h.journal_bytes();
  p.unit_shift = h.unit_shift;
  p.header_end = kHeaderEnd;
  p.data_begin = h.Bytes(h.data_start());
  return p;
}

Status RecoverHeader(const Storage &storage, const Crc32cFunctions &crc, Journal *journal,
                     Header *header, DamageRecord *damage, ChangeCounters *marking, bool *marked) {
  const char *base = storage.base();
  if (storage.size() < kHeaderEnd) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base + kOffMagic) != kMagic) return Status(KESH_ERR_NOT_KESH);
  if (DecodeU32(base + kOffVersion) != kFormatVersion) return Status(KESH_ERR_VERSION);
  // The journal's place is checked before the journal is trusted.
  Header h;
  DecodeHeader(base, &h);
  // The shift has to be in range before h.Bytes scales any unit with it below.
  if (!IsValidBlockSize(h.block_size) || h.unit_shift < kMinUnitShift ||
      h.unit_shift > kMaxUnitShift || h.unit() > h.block_size)
    return Damaged(damage, "header block or journal out of range", 0);
  // An address must lie both in the file and in the reserved range, so the smaller of the two
  // bounds it.
  const uint64_t limit = std::min<uint64_t>(storage.size(), storage.reserved());
  const uint64_t slot = h.Bytes(h.journal_slot);
  if (h.Bytes(h.journal) != h.block_size + SharedAreaSpan(h.block_size) ||
      slot < kJournalMinSlot || slot > kJournalMaxSlot ||
      !RangeInside(h.Bytes(h.journal), 2 * slot, limit))
    return Damaged(damage, "header block or journal out of range", 0);
  journal->Attach(storage.base(), JournalPlaceOf(h), h.journal_epoch, h.epoch_base, crc);
  KESH_RETURN_IF_ERROR(journal->Recover(limit, h.applied_sequence, damage, marking, marked));
  // Recovery may have rewritten the header's bytes, so `h` is stale now and the caller gets a
  // fresh decode.
  DecodeHeader(base, header);
  if (header->magic != kMagic || header->version != kFormatVersion)
    return Damaged(damage, "journal replay changed the magic", 0);
  return CheckHeader(*header, limit, damage);
}

Status IndexStructures(const char *base, const Header &h, StructureIndex *index,
                       DamageRecord *damage) {
  const uint32_t n = h.dir_entries();
  const uint64_t data_start = h.data_start();
  const ExtentHead dir = DecodeExtentWord(DecodeU32(base + h.Bytes(h.dir)));
  if (dir.kind != ExtentKind::kDirectory || dir.units != h.dir_units())
    return Damaged(damage, "directory extent unreadable", h.Bytes(h.dir));
  index->Reset(data_start, h.next_block, h.bucket_size);
  for (uint32_t i = 0; i < n;) {
    const uint32_t a = DirEntry(base, h, i);
    const uint64_t where = h.dir_entries_offset() + 4ull * i;
    if (a < data_start || !RangeInside(a, h.bucket_size, h.next_block))
      return Damaged(damage, "directory entry outside the used file", where);
    uint32_t j = i + 1;
    while (j < n && DirEntry(base, h, j) == a) ++j;
    const uint32_t length = j - i;
    // A run must be a power of two long and start at a multiple of its length. Two entries from
    // index 4 pass; two from index 3 fail (3 % 2 = 1), and so do three anywhere (3 & 2 is not 0).
    if ((length & (length - 1)) != 0 || i % length != 0)
      return Damaged(damage, "directory run does not fit one bucket", where);
    if (!index->AddBucket(a))
      return Damaged(damage,
                     index->HasBucket(a) ? "bucket named by two directory runs" : "buckets overlap",
                     where);
    // Going on after the run adds its bucket once, so an address met again belongs to a separate
    // run and is damage.
    i = j;
  }
  // Asked once all buckets are in the index, so one query covers every one of them.
  if (index->Overlaps(h.dir, h.dir_units()))
    return Damaged(damage, "directory overlaps a bucket", kOffDir);
  index->SetDirectory(h.dir, h.dir_units());
  return Status::Ok();
}

}  // namespace kesh::native
