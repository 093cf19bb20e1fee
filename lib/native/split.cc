#include "native/split.h"

#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/journal.h"

namespace kesh::native {

Status Splitter::MakeRoom(const Location &loc, uint32_t hash, bool *split) {
  *split = false;
  const Header &h = *header_;
  const char *b = storage_->base() + loc.bucket;
  uint32_t differ = 0;  // bits in which some hash differs from the new key's
  for (uint32_t i = 0; i < h.bucket_elems; ++i) {
    const Row r = ReadRow(b, i);
    if (!r.empty()) differ |= (r.hash ^ hash);
  }
  differ &= 0x7FFFFFFFu;
  if (differ == 0) return Status::Ok();
  const uint32_t bits = DecodeU32(b + kBOffBits);
  if (bits >= 31) return Status::Ok();
  // The depth whose split bit is the highest bit in which they differ.
  const uint32_t parting_depth = static_cast<uint32_t>(__builtin_clz(differ)) - 1;
  if (bits > parting_depth) return Status::Ok();  // cannot happen in a sound file
  if (bits == h.dir_bits) {
    if (h.dir_bits >= kMaxDirBits || !DirectoryMayGrowTo(h.dir_bytes() * 2, h.Bytes(h.next_block)))
      return Status::Ok();
    KESH_RETURN_IF_ERROR(DoubleDirectory());
    // The entry of the bucket moved with the doubling.
    KESH_RETURN_IF_ERROR(SplitBucket(DirIndex(hash, header_->dir_bits), loc.bucket));
  } else {
    KESH_RETURN_IF_ERROR(SplitBucket(loc.entry, loc.bucket));
  }
  *split = true;
  return Status::Ok();
}

Status Splitter::PlaceDirectory(uint32_t bits) {
  Header &h = *header_;
  const uint32_t units = DirectoryUnits(bits, h.unit_shift);
  FreeSpace::Allocation a;
  KESH_RETURN_IF_ERROR(free_->Allocate(change_, units, &a));
  EncodeU32(scratch_.data(), ExtentWord(ExtentKind::kDirectory, units, a.prev_free));
  const Change::Piece piece{scratch_.data(), 4 + (uint64_t{4} << bits)};
  change_->WriteExtent(h.Bytes(a.unit), h.Bytes(units), a.from_free, &piece, 1);
  structures_->StageDirectory(a.unit, units);
  change_->Free(h.dir, h.dir_units());
  h.dir = a.unit;
  h.dir_bits = bits;
  return Status::Ok();
}

// A new directory of twice the entries, each old entry written twice, in
// free space; the old one is freed.
Status Splitter::DoubleDirectory() {
  change_->Begin();
  const Header &h = *header_;
  if (h.dir_bits >= kMaxDirBits) return change_->Finish(Status(KESH_ERR_DB_FULL));
  const uint32_t bits = h.dir_bits + 1;
  scratch_.resize(4 + (size_t{4} << bits));
  const char *base = storage_->base();
  for (uint32_t i = 0; i < h.dir_entries(); ++i) {
    const uint32_t v = DirEntry(base, h, i);
    EncodeU32(scratch_.data() + 4 + 8ull * i, v);
    EncodeU32(scratch_.data() + 8 + 8ull * i, v);
  }
  return change_->Finish(PlaceDirectory(bits));
}

// Points the directory run [first, first + count) at two buckets, the
// lower half at lo and the upper at hi: as journal entries when the run is
// small, else by writing a new directory to free space.
Status Splitter::WriteDirectoryRun(uint32_t first, uint32_t count, uint32_t lo, uint32_t hi) {
  const Header &h = *header_;
  const uint32_t half = count / 2;
  if (uint64_t{kDirEntrySize} * count <= kJournalDirLimit) {
    char *run = change_->PutSpace(DirEntryOffset(h, h.dir, first), kDirEntrySize * count);
    for (uint32_t i = 0; i < count; ++i)
      EncodeU32(run + uint64_t{kDirEntrySize} * i, i < half ? lo : hi);
    return Status::Ok();
  }
  scratch_.resize(4 + h.dir_bytes());
  std::memcpy(scratch_.data() + 4, storage_->base() + h.dir_entries_offset(), h.dir_bytes());
  for (uint32_t i = 0; i < count; ++i)
    EncodeU32(scratch_.data() + 4 + kDirEntrySize * (uint64_t{first} + i), i < half ? lo : hi);
  return PlaceDirectory(h.dir_bits);
}

// Splits the bucket at `offset` (reached through entry) into two new
// buckets one bit deeper, written to free space; the directory run is
// repointed and the old bucket freed, all in one change.
Status Splitter::SplitBucket(uint32_t entry, uint64_t offset) {
  change_->Begin();
  const Header &h = *header_;
  const uint32_t units = h.bucket_size, elems = h.bucket_elems;
  const uint64_t bytes = h.bucket_bytes();
  char *base = storage_->base();
  const char *old = base + offset;
  BucketHead oh;
  DecodeBucketHead(old, &oh);
  const uint32_t depth = oh.bits;
  FreeSpace::Allocation lo, hi;
  Status st = free_->Allocate(change_, units, &lo);
  if (st.ok()) st = free_->Allocate(change_, units, &hi);
  if (!st.ok()) return change_->Finish(st);
  structures_->StageAddBucket(lo.unit);
  structures_->StageAddBucket(hi.unit);
  structures_->StageRemoveBucket(static_cast<uint32_t>(offset >> h.unit_shift));
  scratch_.resize(2 * bytes);
  char *blo = scratch_.data(), *bhi = scratch_.data() + bytes;
  InitBucket(blo, bytes, units, depth + 1, lo.prev_free);
  InitBucket(bhi, bytes, units, depth + 1, hi.prev_free);
  uint32_t nlo = 0, nhi = 0;
  for (uint32_t i = 0; i < elems; ++i) {
    const Row r = ReadRow(old, i);
    if (r.empty()) continue;
    if (SplitBit(r.hash, depth)) {
      PlaceRow(bhi, elems, r);
      ++nhi;
    } else {
      PlaceRow(blo, elems, r);
      ++nlo;
    }
  }
  EncodeU32(blo + kBOffCount, nlo);
  EncodeU32(bhi + kBOffCount, nhi);
  const Change::Piece plo{blo, bytes}, phi{bhi, bytes};
  change_->WriteExtent(h.Bytes(lo.unit), bytes, lo.from_free, &plo, 1);
  change_->WriteExtent(h.Bytes(hi.unit), bytes, hi.from_free, &phi, 1);
  const DirRun run = RunOf(entry, depth, h.dir_bits);
  st = WriteDirectoryRun(run.first, run.count, lo.unit, hi.unit);
  const uint32_t old_unit = static_cast<uint32_t>(offset >> h.unit_shift);
  if (st.ok()) change_->Free(old_unit, units);
  lookup_->ClearCurrent();
  st = change_->Finish(st);
  // The old bucket is gone once the change is in: the memo forgets it.
  if (st.ok()) lookup_->ForgetBucket(old_unit);
  return st;
}

}  // namespace kesh::native
