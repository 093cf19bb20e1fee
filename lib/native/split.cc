#include "native/split.h"

#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/bucket.h"
#include "native/directory.h"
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
    const uint64_t new_bytes = static_cast<uint64_t>(h.dir_size) * 2;
    if (h.dir_bits >= 30 || !DirectoryMayGrowTo(new_bytes, h.next_block)) return Status::Ok();
    KESH_RETURN_IF_ERROR(DoubleDirectory());
    // The entry of the bucket moved with the doubling.
    KESH_RETURN_IF_ERROR(SplitBucket(DirIndex(hash, header_->dir_bits), loc.bucket));
  } else {
    KESH_RETURN_IF_ERROR(SplitBucket(loc.entry, loc.bucket));
  }
  *split = true;
  return Status::Ok();
}

// A new directory of twice the entries, each old entry written twice, in
// free space; the old one is freed.
Status Splitter::DoubleDirectory() {
  change_->Begin();
  Header &h = *header_;
  const uint32_t old_dir = h.dir, old_size = h.dir_size;
  // In 64 bits, like every size made from the directory's bits.
  const uint64_t doubled = uint64_t{old_size} * 2;
  if (h.dir_bits >= 30 || doubled >= kMaxFileSize) return change_->Finish(Status(KESH_ERR_DB_FULL));
  const uint32_t new_size = static_cast<uint32_t>(doubled);
  uint32_t addr = 0;
  Status st = free_->AllocateBlock(change_, new_size, &addr);
  if (st.ok()) {
    char *base = storage_->base();
    for (uint32_t i = 0; i < h.dir_entries(); ++i) {
      const uint32_t v = DirEntry(base, old_dir, i);
      SetDirEntry(base, addr, 2ull * i, v);
      SetDirEntry(base, addr, 2ull * i + 1, v);
    }
    change_->NoteOutsideWrite();
    structures_->StageDirectory(addr, new_size);
    h.dir = addr;
    h.dir_size = new_size;
    ++h.dir_bits;
    change_->Free(old_dir, old_size);
  }
  return change_->Finish(st);
}

// Points the directory run [first, first + count) at two buckets, the
// lower half at lo and the upper at hi: as journal entries when the run is
// small, else by writing a new directory to free space.
Status Splitter::WriteDirectoryRun(uint32_t first, uint32_t count, uint32_t lo, uint32_t hi) {
  Header &h = *header_;
  const uint32_t half = count / 2;
  if (uint64_t{kDirEntrySize} * count <= kJournalDirLimit) {
    char *run = change_->PutSpace(h.dir + kDirEntrySize * first, kDirEntrySize * count);
    for (uint32_t i = 0; i < count; ++i)
      EncodeU32(run + uint64_t{kDirEntrySize} * i, i < half ? lo : hi);
    return Status::Ok();
  }
  uint32_t addr = 0;
  KESH_RETURN_IF_ERROR(free_->AllocateBlock(change_, h.dir_size, &addr));
  char *base = storage_->base();
  std::memcpy(base + addr, base + h.dir, h.dir_size);
  for (uint32_t i = 0; i < count; ++i)
    SetDirEntry(base, addr, uint64_t{first} + i, i < half ? lo : hi);
  change_->NoteOutsideWrite();
  structures_->StageDirectory(addr, h.dir_size);
  const uint32_t old = h.dir;
  h.dir = addr;
  change_->Free(old, h.dir_size);
  return Status::Ok();
}

// Splits the bucket at `address` (reached through entry) into two new
// buckets one bit deeper, written to free space; the directory run is
// repointed and the old bucket freed, all in one change.
Status Splitter::SplitBucket(uint32_t entry, uint32_t address) {
  change_->Begin();
  const Header &h = *header_;
  const uint32_t size = h.bucket_size, elems = h.bucket_elems;
  char *base = storage_->base();
  const char *old = base + address;
  BucketHead oh;
  DecodeBucketHead(old, &oh);
  const uint32_t depth = oh.bits;
  uint32_t lo = 0, hi = 0;
  Status st = free_->AllocateBlock(change_, size, &lo);
  if (st.ok()) st = free_->AllocateBlock(change_, size, &hi);
  if (!st.ok()) return change_->Finish(st);
  structures_->StageAddBucket(lo);
  structures_->StageAddBucket(hi);
  structures_->StageRemoveBucket(address);
  char *blo = base + lo, *bhi = base + hi;
  InitBucket(blo, size, depth + 1);
  InitBucket(bhi, size, depth + 1);
  BucketHead hlo, hhi;
  hlo.bits = hhi.bits = depth + 1;
  for (uint32_t i = 0; i < elems; ++i) {
    const Row r = ReadRow(old, i);
    if (r.empty()) continue;
    if (SplitBit(r.hash, depth)) {
      PlaceRow(bhi, elems, r);
      ++hhi.count;
    } else {
      PlaceRow(blo, elems, r);
      ++hlo.count;
    }
  }
  // The old bucket's free extents stay with the lower half.
  hlo.avail_count = oh.avail_count;
  for (uint32_t i = 0; i < oh.avail_count; ++i) hlo.avail[i] = oh.avail[i];
  EncodeBucketHead(hlo, blo);
  EncodeBucketHead(hhi, bhi);
  change_->NoteOutsideWrite();
  const DirRun run = RunOf(entry, depth, h.dir_bits);
  st = WriteDirectoryRun(run.first, run.count, lo, hi);
  if (st.ok()) change_->Free(address, size);
  lookup_->ClearCurrent();
  st = change_->Finish(st);
  // The old bucket is gone once the change is in: the memo forgets it.
  if (st.ok()) lookup_->ForgetBucket(address);
  return st;
}

}  // namespace kesh::native
