// A refused open returns no Database, and with it goes the damage record.
// To say where the damage is, the open's own checks are made again, in the
// order the engine makes them (Database::MapAndLoad, CheckAvailChain), on a
// private mapping of the file. Every piece is the engine's: header checks,
// journal recovery, avail table decoding. Only the order is restated here;
// if the engine's open gains a check this does not repeat, the finding is
// reported without a place rather than wrongly.
#include "api/inspect.h"

#include <fcntl.h>

#include <algorithm>

#include "common/coding.h"
#include "common/file.h"
#include "common/mapping.h"
#include "native/directory.h"
#include "native/header.h"
#include "native/journal.h"

namespace kesh::api {

namespace {

using namespace kesh::native;

Status LocateOpenDamage(const std::string &path, DamageRecord *damage) {
  File file;
  KESH_RETURN_IF_ERROR(File::Open(path, O_RDONLY, 0, &file));
  uint64_t size = 0;
  KESH_RETURN_IF_ERROR(file.Size(&size));
  if (size < kHeaderFixedSize) return Status(KESH_ERR_NOT_KESH);
  Mapping map;
  KESH_RETURN_IF_ERROR(map.Map(file.fd(), kMaxFileSize, Mapping::Mode::kPrivate));
  char *base = map.data();
  const uint64_t limit = std::min<uint64_t>(size, kMaxFileSize);

  Header h;
  DecodeHeaderFixed(base, &h);
  if (!IsValidBlockSize(h.block_size) || h.journal != h.block_size ||
      h.journal_slot < kJournalMinSlot || h.journal_slot > kJournalMaxSlot ||
      !RangeInside(h.journal, 2ull * h.journal_slot, limit))
    return Damaged(damage, "header block or journal out of range", 0);
  Journal journal;
  journal.Attach(base, h.journal, h.journal_slot);
  KESH_RETURN_IF_ERROR(journal.Recover(limit, damage));
  DecodeHeaderFixed(base, &h);
  if (h.magic != kMagic || h.version != kFormatVersion)
    return Damaged(damage, "journal replay changed the magic", 0);
  KESH_RETURN_IF_ERROR(CheckHeader(h, limit, damage));
  std::vector<AvailEntry> avail;
  KESH_RETURN_IF_ERROR(DecodeAvailTable(base + kHeaderFixedSize, h.avail_count, h.data_start(),
                                        h.next_block, kHeaderFixedSize, damage, &avail));
  for (uint32_t i = 0; i < h.dir_entries(); ++i) {
    uint32_t a = DirEntry(base, h.dir, i);
    if (a < h.data_start() || !RangeInside(a, h.bucket_size, h.next_block))
      return Damaged(damage, "directory entry outside the used file", h.dir + 4ull * i);
  }
  // The avail chain, bounded by the number of blocks the file has.
  uint64_t steps = 0, bound = h.next_block / h.block_size + 1;
  const uint32_t capacity = (h.block_size - kAvailBlockHeader) / kAvailEntrySize;
  for (uint32_t at = h.avail_next; at != 0; at = DecodeU32(base + at + 8)) {
    if (++steps > bound) return Damaged(damage, "avail chain has a cycle", kOffAvailNext);
    if (at < h.data_start() || !RangeInside(at, h.block_size, h.next_block))
      return Damaged(damage, "avail block outside the used file", at);
    if (DecodeU32(base + at) != kAvailBlockTag || DecodeU32(base + at + 4) > capacity)
      return Damaged(damage, "avail block header unreadable", at);
  }
  return Status::Ok();
}

}  // namespace

Status OpenForInspection(const std::string &path, std::unique_ptr<native::Database> *db,
                         DamageRecord *where) {
  *where = DamageRecord();
  native::OpenOptions options;
  options.kind = native::OpenOptions::Kind::kRead;
  Status st = native::Database::Open(path, options, db);
  if (st.code() == KESH_ERR_DAMAGED) {
    DamageRecord found;
    (void)LocateOpenDamage(path, &found);
    if (found.seen) *where = found;
  }
  return st;
}

}  // namespace kesh::api
