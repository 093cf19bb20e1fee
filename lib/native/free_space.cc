#include "native/free_space.h"

#include <algorithm>

#include "native/change.h"

namespace kesh::native {

namespace {

// Where slot i of the header's table lies in the file.
uint64_t HeaderSlotOffset(uint32_t i) { return kOffAvailTable + uint64_t{kAvailEntrySize} * i; }

}  // namespace

Status FreeSpace::Load() {
  return DecodeAvailTable(storage_->base() + kOffAvailTable, header_->avail_count,
                          header_->data_start(), header_->next_block, kOffAvailTable, damage_,
                          &table_);
}

void FreeSpace::Reload() {
  miss_size_ = UINT32_MAX;
  table_.resize(header_->avail_count);
  for (uint32_t i = 0; i < header_->avail_count; ++i)
    table_[i] = DecodeAvailEntry(storage_->base() + HeaderSlotOffset(i));
}

Status FreeSpace::CheckTable() const {
  for (uint32_t i = 0; i < table_.size(); ++i)
    KESH_RETURN_IF_ERROR(CheckExtent(table_[i], HeaderSlotOffset(i)));
  return Status::Ok();
}

void FreeSpace::SwapTable(FreeSpace *other) {
  std::swap(table_, other->table_);
  miss_size_ = UINT32_MAX;
}

// `where` is the entry's place in the file, for the damage record.
Status FreeSpace::CheckExtent(const AvailEntry &e, uint64_t where) const {
  if (structures_->Overlaps(e.address, e.size))
    return Damaged(damage_, "free extent overlaps a live structure", where);
  return Status::Ok();
}

// Takes size bytes from an extent of the table: the best fit among the
// last `window` entries (the most recently freed, which a workload of
// same-sized records fits exactly), so that the cost stays bounded however
// full the table is. *taken false: nothing fits.
Status FreeSpace::TakeFromTable(AvailEntry *table, uint32_t *count, uint32_t size,
                                uint64_t table_offset, bool header_table, uint32_t *address,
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
  KESH_RETURN_IF_ERROR(CheckExtent(table[best], table_offset + uint64_t{kAvailEntrySize} * best));
  last_taken_ = best;
  *address = table[best].address;
  const uint32_t rest = table[best].size - size;
  if (rest >= kMinFreeExtent) {
    table[best] = AvailEntry{rest, table[best].address + size};
  } else {
    table[best] = table[n - 1];
    --*count;
  }
  if (header_table) MarkChanged(best);
  return Status::Ok();
}

Status FreeSpace::AllocateAtEnd(Change *change, uint32_t size, uint32_t *address) {
  const uint64_t end = static_cast<uint64_t>(header_->next_block) + size;
  KESH_RETURN_IF_ERROR(change->Grow(end));
  *address = header_->next_block;
  header_->next_block = static_cast<uint32_t>(end);
  return Status::Ok();
}

Status FreeSpace::AllocateRecord(Change *change, uint32_t bucket, BucketHead *head, uint32_t size,
                                 uint32_t *address) {
  bool taken = false;
  KESH_RETURN_IF_ERROR(TakeFromTable(head->avail, &head->avail_count, size, bucket + kBOffAvail,
                                     false, address, &taken));
  if (taken) return Status::Ok();
  // Next fit first: the header extent the last record came from, while it
  // has room (records of a run of inserts are cut from one freed block).
  if (cursor_ < table_.size() && table_[cursor_].size >= size + kMinFreeExtent) {
    AvailEntry &e = table_[cursor_];
    KESH_RETURN_IF_ERROR(CheckExtent(e, HeaderSlotOffset(cursor_)));
    *address = e.address;
    e = AvailEntry{e.size - size, e.address + size};
    MarkChanged(cursor_);
    return Status::Ok();
  }
  if (size < miss_size_) {
    uint32_t count = static_cast<uint32_t>(table_.size());
    KESH_RETURN_IF_ERROR(
        TakeFromTable(table_.data(), &count, size, kOffAvailTable, true, address, &taken));
    if (taken) {
      table_.resize(count);
      cursor_ = last_taken_;
      return Status::Ok();
    }
    // Nothing in the window fits: until the table changes, nothing as
    // large will (a run of inserts then skips the scan).
    miss_size_ = size;
  }
  return AllocateAtEnd(change, size, address);
}

Status FreeSpace::AllocateBlock(Change *change, uint32_t size, uint32_t *address) {
  size = (size + 7) & ~7u;
  const uint32_t count = static_cast<uint32_t>(table_.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (table_[i].size == size && table_[i].address % 8 == 0) {
      KESH_RETURN_IF_ERROR(CheckExtent(table_[i], HeaderSlotOffset(i)));
      *address = table_[i].address;
      table_[i] = table_[count - 1];
      table_.pop_back();
      MarkChanged(i);
      return Status::Ok();
    }
  }
  return AllocateBlockAtEnd(change, size, address);
}

Status FreeSpace::AllocateBlockAtEnd(Change *change, uint32_t size, uint32_t *address) {
  size = (size + 7) & ~7u;
  const uint32_t pad = (8 - header_->next_block % 8) % 8;
  if (pad != 0) {
    uint32_t skipped;
    KESH_RETURN_IF_ERROR(AllocateAtEnd(change, pad, &skipped));
  }
  return AllocateAtEnd(change, size, address);
}

Status FreeSpace::Release(Change *change, BucketHead *head, AvailEntry extent) {
  if (extent.size < kMinFreeExtent) return Status::Ok();
  if (head != nullptr && head->avail_count < kBucketAvailSlots) {
    head->avail[head->avail_count++] = extent;
    return Status::Ok();
  }
  return AddToHeaderTable(change, extent);
}

Status FreeSpace::AddToHeaderTable(Change *change, AvailEntry e) {
  if (table_.size() >= header_->avail_size) KESH_RETURN_IF_ERROR(Spill(change));
  table_.push_back(e);
  MarkChanged(static_cast<uint32_t>(table_.size() - 1));
  return Status::Ok();
}

// The header's table is full: its smaller half moves to a new overflow
// block at the end of the file, which becomes the head of the chain. (Not
// from the table: the change giving space back may have freed an extent of
// that size already, which the committed state still uses, and the block
// is written before the change is sealed.)
Status FreeSpace::Spill(Change *change) {
  uint32_t block = 0;
  KESH_RETURN_IF_ERROR(AllocateBlockAtEnd(change, header_->block_size, &block));
  structures_->StageAddAvailBlock(block);
  const uint32_t keep = static_cast<uint32_t>(table_.size() / 2);
  // The larger half first (in no particular order), the smaller after it.
  std::nth_element(table_.begin(), table_.begin() + keep, table_.end(),
                   [](const AvailEntry &a, const AvailEntry &b) { return a.size > b.size; });
  const uint32_t moved = static_cast<uint32_t>(table_.size()) - keep;
  EncodeAvailBlock(storage_->base() + block, header_->block_size, table_.data() + keep, moved,
                   header_->avail_next);
  change->NoteOutsideWrite();
  table_.resize(keep);
  header_->avail_next = block;
  MarkAllChanged();
  return Status::Ok();
}

Status FreeSpace::TakeBackOverflowBlock(Change *change) {
  const uint32_t at = header_->avail_next;
  const char *b = storage_->base() + at;
  const AvailBlockHead head = DecodeAvailBlockHead(b);
  if (head.tag != kAvailBlockTag || head.count + 1 > header_->avail_size)
    return Damaged(damage_, "avail block header unreadable", at);
  if (head.next != 0 && (head.next < header_->data_start() ||
                         !RangeInside(head.next, header_->block_size, header_->next_block)))
    return Damaged(damage_, "avail block points outside the used file", at + kAOffNext);
  std::vector<AvailEntry> entries;
  KESH_RETURN_IF_ERROR(DecodeAvailTable(b + kAvailBlockHeader, head.count, header_->data_start(),
                                        header_->next_block, at + kAvailBlockHeader, damage_,
                                        &entries));
  for (uint32_t i = 0; i < head.count; ++i)
    KESH_RETURN_IF_ERROR(
        CheckExtent(entries[i], at + kAvailBlockHeader + uint64_t{kAvailEntrySize} * i));
  change->Begin();
  structures_->StageRemoveAvailBlock(at);
  table_ = entries;
  table_.push_back(AvailEntry{header_->block_size, at});
  header_->avail_next = head.next;
  MarkAllChanged();
  return change->Commit();
}

}  // namespace kesh::native
