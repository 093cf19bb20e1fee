#include "native/structure_index.h"

#include <algorithm>
#include <utility>

namespace kesh::native {

void StructureIndex::Reset(uint64_t data_start, uint32_t bucket_size, uint32_t block_size) {
  data_start_ = data_start;
  bucket_size_ = bucket_size;
  block_size_ = block_size;
  dir_ = 0;
  dir_size_ = 0;
  buckets_.clear();
  avail_blocks_.clear();
  staged_.clear();
  clean_end_ = 0;
}

void StructureIndex::SetDirectory(uint32_t address, uint32_t size) {
  dir_ = address;
  dir_size_ = size;
  clean_end_ = 0;
}

void StructureIndex::SetBuckets(std::vector<uint32_t> sorted_addresses) {
  buckets_ = std::move(sorted_addresses);
  clean_end_ = 0;
}

void StructureIndex::AddAvailBlockNow(uint32_t address) {
  Insert(&avail_blocks_, address);
  clean_end_ = 0;
}

void StructureIndex::Stage(Edit e) {
  staged_.push_back(e);
  clean_end_ = 0;
}

void StructureIndex::StageDirectory(uint32_t address, uint32_t size) {
  Stage(Edit{Kind::kDirectory, true, address, size});
}
void StructureIndex::StageAddBucket(uint32_t address) { Stage(Edit{Kind::kBucket, true, address, 0}); }
void StructureIndex::StageRemoveBucket(uint32_t address) {
  Stage(Edit{Kind::kBucket, false, address, 0});
}
void StructureIndex::StageAddAvailBlock(uint32_t address) {
  Stage(Edit{Kind::kAvailBlock, true, address, 0});
}
void StructureIndex::StageRemoveAvailBlock(uint32_t address) {
  Stage(Edit{Kind::kAvailBlock, false, address, 0});
}

void StructureIndex::ApplyStaged() {
  for (const Edit &e : staged_) {
    switch (e.kind) {
      case Kind::kDirectory:
        dir_ = e.address;
        dir_size_ = e.size;
        break;
      case Kind::kBucket:
        e.add ? Insert(&buckets_, e.address) : Erase(&buckets_, e.address);
        break;
      case Kind::kAvailBlock:
        e.add ? Insert(&avail_blocks_, e.address) : Erase(&avail_blocks_, e.address);
        break;
    }
  }
  staged_.clear();
}

bool StructureIndex::Overlaps(uint64_t address, uint64_t size) const {
  const uint64_t end = address + size;
  if (address >= clean_start_ && end <= clean_end_) return false;
  if (address < data_start_) return true;
  if (address < uint64_t{dir_} + dir_size_ && dir_ < end) return true;
  if (SortedOverlaps(buckets_, bucket_size_, address, end)) return true;
  if (SortedOverlaps(avail_blocks_, block_size_, address, end)) return true;
  for (const Edit &e : staged_) {
    if (!e.add) continue;
    const uint64_t n = e.kind == Kind::kDirectory ? e.size
                       : e.kind == Kind::kBucket  ? bucket_size_
                                                  : block_size_;
    if (address < e.address + n && e.address < end) return true;
  }
  clean_start_ = address;
  clean_end_ = end;
  return false;
}

// Whether [address, end) meets one of the blocks of `each` bytes starting
// at the sorted addresses: only the last block starting before end can.
bool StructureIndex::SortedOverlaps(const std::vector<uint32_t> &starts, uint32_t each,
                                    uint64_t address, uint64_t end) {
  auto it = std::lower_bound(starts.begin(), starts.end(), end,
                             [](uint32_t s, uint64_t e) { return s < e; });
  if (it == starts.begin()) return false;
  --it;
  return uint64_t{*it} + each > address;
}

void StructureIndex::Insert(std::vector<uint32_t> *sorted, uint32_t address) {
  sorted->insert(std::lower_bound(sorted->begin(), sorted->end(), address), address);
}

void StructureIndex::Erase(std::vector<uint32_t> *sorted, uint32_t address) {
  auto it = std::lower_bound(sorted->begin(), sorted->end(), address);
  if (it != sorted->end() && *it == address) sorted->erase(it);
}

}  // namespace kesh::native
