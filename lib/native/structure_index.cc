/*
 * Answers whether an extent of units meets a live structure, using a slot table for buckets, one
 * directory range and a lower bound below which everything counts as live. Overlaps tests that
 * committed state first, then the staged additions; ApplyStaged folds the staged list into the
 * committed state. Slots come from dividing by bucket_size_, so Reset has to run before a bucket
 * is added.
 */
#include "native/structure_index.h"

#include <algorithm>
#include <utility>

namespace kesh::native {

void StructureIndex::Reset(uint64_t data_start, uint64_t used_end, uint32_t bucket_size) {
  data_start_ = data_start;
  bucket_size_ = bucket_size;
  dir_ = 0;
  dir_size_ = 0;
  // One slot more than the quotient, so the unit at used_end has a slot too: 100 / 8 + 1 gives 13
  // slots, the last covering units 96 to 103.
  bucket_at_.assign(static_cast<size_t>(used_end / bucket_size + 1), 0);
  staged_.clear();
  clean_end_ = 0;
}

bool StructureIndex::AddBucket(uint32_t address) {
  // Two buckets in one slot would start less than bucket_size_ apart and so overlap; refusing that
  // here means the store below replaces no other bucket.
  if (BucketsOverlap(address, uint64_t{address} + bucket_size_)) return false;
  const size_t slot = address / bucket_size_;
  if (slot >= bucket_at_.size()) bucket_at_.resize(slot + 1, 0);
  bucket_at_[slot] = address;
  clean_end_ = 0;
  return true;
}

void StructureIndex::SetDirectory(uint32_t address, uint32_t size) {
  dir_ = address;
  dir_size_ = size;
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

void StructureIndex::ApplyStaged() {
  // Removals first: a change may free a bucket's space and take a new
  // bucket whose slot it shares.
  for (const Edit &e : staged_) {
    if (e.add) continue;
    if (e.kind == Kind::kBucket) {
      const size_t slot = e.address / bucket_size_;
      // Clears the slot only while it still names this bucket, so removing an unknown address
      // changes nothing.
      if (slot < bucket_at_.size() && bucket_at_[slot] == e.address) bucket_at_[slot] = 0;
    }
  }
  for (const Edit &e : staged_) {
    if (!e.add) continue;
    switch (e.kind) {
      case Kind::kDirectory:
        dir_ = e.address;
        dir_size_ = e.size;
        break;
      case Kind::kBucket: {
        const size_t slot = e.address / bucket_size_;
        if (slot >= bucket_at_.size()) bucket_at_.resize(slot + 1, 0);
        bucket_at_[slot] = e.address;
        break;
      }
    }
  }
  staged_.clear();
}

bool StructureIndex::Overlaps(uint64_t address, uint64_t size) const {
  const uint64_t end = address + size;
  // Any part of an extent already found free is free too, which spares the checks below until a
  // structure is added.
  if (address >= clean_start_ && end <= clean_end_) return false;
  if (address < data_start_) return true;
  if (address < uint64_t{dir_} + dir_size_ && dir_ < end) return true;
  if (BucketsOverlap(address, end)) return true;
  for (const Edit &e : staged_) {
    // Staged removals need no test here: their buckets still stand in bucket_at_ and were met
    // above.
    if (!e.add) continue;
    const uint64_t n = e.kind == Kind::kDirectory ? e.size : bucket_size_;
    if (address < e.address + n && e.address < end) return true;
  }
  clean_start_ = address;
  clean_end_ = end;
  return false;
}

// A bucket starting at b meets [address, end) when address - bucket_size <
// b < end: its slot lies from the one before address's to end - 1's.
bool StructureIndex::BucketsOverlap(uint64_t address, uint64_t end) const {
  if (bucket_at_.empty() || end <= address) return false;
  // With 8-unit buckets, [20, 22) looks at slots 1 and 2; a bucket at 14 sits in slot 1 yet
  // reaches 22, so it counts. Past the table's end, first exceeds last and the loop does not run.
  const uint64_t first = address / bucket_size_ == 0 ? 0 : address / bucket_size_ - 1;
  const uint64_t last = std::min<uint64_t>((end - 1) / bucket_size_, bucket_at_.size() - 1);
  for (uint64_t s = first; s <= last; ++s) {
    const uint64_t b = bucket_at_[s];
    if (b != 0 && b < end && b + bucket_size_ > address) return true;
  }
  return false;
}


}  // namespace kesh::native
