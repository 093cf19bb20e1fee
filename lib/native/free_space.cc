// Free space of a native database (docs/format.md, "Free space").
//
// Free extents are kept in three places: each bucket's six-slot avail
// table (extents freed by that bucket's records, reused first by them), the
// header's avail table, and a chain of overflow blocks that takes half of
// the header's table when it is full. Allocation is best fit in the bucket,
// then best fit among the header's most recent entries, then the end of
// the used file. An extent
// freed by a change is only reused by a later change (callers free after
// they allocate; the spill block comes from the end of the file), because
// the committed state still uses it until the change is sealed.
#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "native/database.h"

namespace kesh::native {

// Every extent is checked against the live structures before a byte is
// written to it: a damaged avail entry must not hand out a bucket, the
// directory, an avail block or the header and journal. `where` is the
// entry's place in the file, for the damage record.
Status Database::CheckFreeExtent(const AvailEntry &e, uint64_t where) {
  if (structures_.Overlaps(e.address, e.size))
    return Damaged(&damage_, "free extent overlaps a live structure", where);
  return Status::Ok();
}

// Takes size bytes from an extent of the table: the best fit among the
// last `window` entries (the most recently freed, which a workload of
// same-sized records fits exactly), so that the cost stays bounded however
// full the table is. *taken false: nothing fits.
Status Database::TakeFromTable(AvailEntry *table, uint32_t *count, uint32_t size,
                               uint64_t table_offset, bool header_table, uint32_t *addr,
                               bool *taken) {
  constexpr uint32_t kWindow = 32;
  const uint32_t n = *count, stop = n > kWindow ? n - kWindow : 0;
  uint32_t best = n;
  for (uint32_t i = n; i-- > stop;) {
    if (table[i].size < size) continue;
    if (best == n || table[i].size < table[best].size) best = i;
    if (table[i].size == size) break;
  }
  *taken = best != n;
  if (!*taken) return Status::Ok();
  KESH_RETURN_IF_ERROR(CheckFreeExtent(table[best], table_offset + 8ull * best));
  last_taken_ = best;
  *addr = table[best].address;
  uint32_t rest = table[best].size - size;
  if (rest >= kMinFreeExtent) {
    table[best] = AvailEntry{rest, table[best].address + size};
    if (header_table) MarkAvailDirty(best);
  } else {
    table[best] = table[n - 1];
    --*count;
    if (header_table) MarkAvailDirty(best);
  }
  return Status::Ok();
}

Status Database::AllocateAtEnd(uint32_t size, uint32_t *addr) {
  uint64_t end = static_cast<uint64_t>(hdr_.next_block) + size;
  KESH_RETURN_IF_ERROR(GrowFile(end));
  *addr = hdr_.next_block;
  hdr_.next_block = static_cast<uint32_t>(end);
  return Status::Ok();
}

Status Database::AllocateRecord(uint32_t bucket, BucketHead *bh, uint32_t size, uint32_t *addr) {
  bool taken = false;
  KESH_RETURN_IF_ERROR(
      TakeFromTable(bh->avail, &bh->avail_count, size, bucket + kBOffAvail, false, addr, &taken));
  if (taken) return Status::Ok();
  // Next fit first: the header extent the last record came from, while it
  // has room (records of a run of inserts are cut from one freed block).
  if (header_cursor_ < avail_.size() && avail_[header_cursor_].size >= size + kMinFreeExtent) {
    AvailEntry &e = avail_[header_cursor_];
    KESH_RETURN_IF_ERROR(CheckFreeExtent(e, kHeaderFixedSize + 8ull * header_cursor_));
    *addr = e.address;
    e = AvailEntry{e.size - size, e.address + size};
    MarkAvailDirty(header_cursor_);
    return Status::Ok();
  }
  if (size < header_miss_size_) {
    uint32_t count = static_cast<uint32_t>(avail_.size());
    KESH_RETURN_IF_ERROR(TakeFromTable(avail_.data(), &count, size, kHeaderFixedSize, true, addr, &taken));
    if (taken) {
      avail_.resize(count);
      header_cursor_ = last_taken_;
      return Status::Ok();
    }
    // Nothing in the window fits: until the table changes, nothing as
    // large will (a run of inserts then skips the scan).
    header_miss_size_ = size;
  }
  return AllocateAtEnd(size, addr);
}

// Blocks (buckets, directories) take whole 8-byte-aligned extents.
Status Database::AllocateBlock(uint32_t size, uint32_t *addr) {
  size = (size + 7) & ~7u;
  uint32_t count = static_cast<uint32_t>(avail_.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (avail_[i].size == size && avail_[i].address % 8 == 0) {
      KESH_RETURN_IF_ERROR(CheckFreeExtent(avail_[i], kHeaderFixedSize + 8ull * i));
      *addr = avail_[i].address;
      avail_[i] = avail_[count - 1];
      avail_.pop_back();
      MarkAvailDirty(i);
      return Status::Ok();
    }
  }
  return AllocateBlockAtEnd(size, addr);
}

Status Database::AllocateBlockAtEnd(uint32_t size, uint32_t *addr) {
  size = (size + 7) & ~7u;
  uint32_t pad = (8 - hdr_.next_block % 8) % 8;
  if (pad != 0) {
    uint32_t skipped;
    KESH_RETURN_IF_ERROR(AllocateAtEnd(pad, &skipped));
  }
  return AllocateAtEnd(size, addr);
}

Status Database::FreeExtent(BucketHead *bh, uint32_t addr, uint32_t size) {
  if (size < kMinFreeExtent) return Status::Ok();
  if (bh != nullptr && bh->avail_count < kBucketAvailSlots) {
    bh->avail[bh->avail_count++] = AvailEntry{size, addr};
    return Status::Ok();
  }
  return AddToHeaderAvail(AvailEntry{size, addr});
}

Status Database::AddToHeaderAvail(AvailEntry e) {
  if (avail_.size() >= hdr_.avail_size) KESH_RETURN_IF_ERROR(SpillAvail());
  avail_.push_back(e);
  MarkAvailDirty(static_cast<uint32_t>(avail_.size() - 1));
  return Status::Ok();
}

// The header's table is full: its smaller half moves to a new overflow
// block at the end of the file, which becomes the head of the chain. (Not
// from the table: the spill comes inside a change that may have freed an
// extent of that size already, which the committed state still uses, and
// the block is written before the change is sealed.)
Status Database::SpillAvail() {
  uint32_t block = 0;
  KESH_RETURN_IF_ERROR(AllocateBlockAtEnd(hdr_.block_size, &block));
  structures_.StageAddAvailBlock(block);
  uint32_t keep = static_cast<uint32_t>(avail_.size() / 2);
  // The larger half first (in no particular order), the smaller after it.
  std::nth_element(avail_.begin(), avail_.begin() + keep, avail_.end(),
                   [](const AvailEntry &a, const AvailEntry &b) { return a.size > b.size; });
  uint32_t moved = static_cast<uint32_t>(avail_.size()) - keep;
  char *b = base_ + block;
  std::memset(b, 0, hdr_.block_size);
  EncodeU32(b, kAvailBlockTag);
  EncodeU32(b + 4, moved);
  EncodeU32(b + 8, hdr_.avail_next);
  for (uint32_t i = 0; i < moved; ++i) {
    EncodeU32(b + kAvailBlockHeader + 8 * i, avail_[keep + i].size);
    EncodeU32(b + kAvailBlockHeader + 8 * i + 4, avail_[keep + i].address);
  }
  journal_.NoteOutsideWrite();
  avail_.resize(keep);
  hdr_.avail_next = block;
  MarkAvailAllDirty();
  return Status::Ok();
}

// When the header's table is empty and the chain is not, the head block's
// extents come back into the header (and the block itself becomes free), as
// a change of its own before the change that will allocate.
Status Database::RefillAvail() {
  if (!avail_.empty() || hdr_.avail_next == 0) return Status::Ok();
  const uint32_t at = hdr_.avail_next;
  const char *b = base_ + at;
  uint32_t count = DecodeU32(b + 4);
  uint32_t next = DecodeU32(b + 8);
  if (DecodeU32(b) != kAvailBlockTag || count + 1 > hdr_.avail_size)
    return Damaged(&damage_, "avail block header unreadable", at);
  if (next != 0 && (next < hdr_.data_start() || !RangeInside(next, hdr_.block_size, hdr_.next_block)))
    return Damaged(&damage_, "avail block points outside the used file", at + 8);
  std::vector<AvailEntry> entries;
  KESH_RETURN_IF_ERROR(DecodeAvailTable(b + kAvailBlockHeader, count, hdr_.data_start(),
                                        hdr_.next_block, at + kAvailBlockHeader, &damage_,
                                        &entries));
  for (uint32_t i = 0; i < count; ++i)
    KESH_RETURN_IF_ERROR(CheckFreeExtent(entries[i], at + kAvailBlockHeader + 8ull * i));
  BeginChange();
  structures_.StageRemoveAvailBlock(at);
  avail_ = entries;
  avail_.push_back(AvailEntry{hdr_.block_size, at});
  hdr_.avail_next = next;
  MarkAvailAllDirty();
  return CommitChange();
}

}  // namespace kesh::native
