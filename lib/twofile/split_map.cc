#include "twofile/split_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>

#include "twofile/guarded_copy.h"

namespace kesh::twofile {

namespace {
constexpr uint64_t kFlatBlocks = 1024;
// A hostile .dir may be hundreds of megabytes; the map never holds more
// than this many blocks (16 MiB) and starts over when full.
constexpr size_t kMaxFarBlocks = 4096;

constexpr uint64_t kBitsPerBlock = 8 * kDirBlockSize;
// A guarded read of the mapping met a SIGBUS: the file no longer backs the
// bytes (another process cut it short) or the disk could not read them.
constexpr char kUnreadable[] =
    "split bitmap unreadable: the .dir was cut short while open, or the disk failed";
// The smallest mapping made: a growing map remaps rarely.
constexpr uint64_t kMinMapLength = uint64_t{1} << 16;

// A lookup over the mapped bits, run under GuardedRun: plain values only.
struct MappedFind {
  const uint8_t *bits;
  uint64_t bit_end;
  uint64_t hash;
  uint64_t node;
  int depth;
};

void FollowMappedBits(void *arg) {
  auto *find = static_cast<MappedFind *>(arg);
  uint64_t node = 0;
  int depth = 0;
  while (node < find->bit_end && ((find->bits[node / 8] >> (node % 8)) & 1) != 0) {
    node = 2 * node + (((find->hash >> depth) & 1) ? 2 : 1);
    depth++;
  }
  find->node = node;
  find->depth = depth;
}

}  // namespace

bool SplitMap::MapCovers() {
  if (map_refused_) return false;
  // An empty file needs no mapping: no byte below size_ is read.
  if (size_ <= map_length_) return true;
  Unmap();
  const uint64_t length = std::bit_ceil(std::max(size_, kMinMapLength));
  void *p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file_->fd(), 0);
  if (p == MAP_FAILED) {
    map_refused_ = true;
    return false;
  }
  // A lookup touches one byte or so per tree level, far apart: read-ahead
  // around each fault would read mostly holes of a sparse file.
  (void)::madvise(p, length, MADV_RANDOM);
  map_ = static_cast<const uint8_t *>(p);
  map_length_ = length;
  return true;
}

void SplitMap::Unmap() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t *>(map_), map_length_);
  map_ = nullptr;
  map_length_ = 0;
}

void SplitMap::Reset(File *file, uint64_t size, bool mapped, DamageRecord *damage) {
  Unmap();
  map_refused_ = !mapped;
  damage_ = damage;
  file_ = file;
  size_ = size;
  bit_end_ = std::min(8 * size_, kBitLimit);
  generation_++;
  flat_.clear();
  // One slot per block the file holds, so that Find never grows the vector.
  flat_.resize(std::min((size_ + kDirBlockSize - 1) / kDirBlockSize, kFlatBlocks));
  far_.clear();
}

Status SplitMap::LoadBlock(uint64_t index, Block **out) {
  if (index < kFlatBlocks) {
    if (flat_.size() <= index) flat_.resize(index + 1);
    if (flat_[index] != nullptr) {
      *out = flat_[index].get();
      return Status::Ok();
    }
  } else if (auto it = far_.find(index); it != far_.end()) {
    *out = it->second.get();
    return Status::Ok();
  }
  // Read before it is kept: a block whose read or allocation failed is
  // not there, and the next call tries again.
  auto block = std::make_unique<Block>();
  // Past the end of the file the bytes read as zeros: bits there are clear.
  KESH_RETURN_IF_ERROR(file_->ReadAt(index * kDirBlockSize, block->data(), kDirBlockSize, nullptr));
  *out = block.get();
  if (index < kFlatBlocks) {
    flat_[index] = std::move(block);
  } else {
    if (far_.size() >= kMaxFarBlocks) far_.clear();
    far_[index] = std::move(block);
  }
  return Status::Ok();
}

// Called once per tree level of every lookup: blocks already read are
// found by index without a call; only a block not yet read goes through
// LoadBlock.
Status SplitMap::Find(uint64_t hash, Location *out) {
  if (bit_end_ == 0 || MapCovers()) {
    MappedFind find{map_, bit_end_, hash, 0, 0};
    if (bit_end_ > 0 && !GuardedRun(map_, (bit_end_ + 7) / 8, FollowMappedBits, &find))
      return Damaged(damage_, kUnreadable, 0);
    out->node = find.node;
    out->depth = find.depth;
    out->page = hash & ((uint64_t{1} << find.depth) - 1);
    return Status::Ok();
  }
  uint64_t node = 0;
  int depth = 0;
  while (node < bit_end_) {
    const uint64_t index = node / kBitsPerBlock;
    Block *block = index < flat_.size() ? flat_[index].get() : nullptr;
    if (block == nullptr) KESH_RETURN_IF_ERROR(LoadBlock(index, &block));
    const uint64_t bit = node % kBitsPerBlock;
    if ((((*block)[bit / 8] >> (bit % 8)) & 1) == 0) break;
    node = 2 * node + (((hash >> depth) & 1) ? 2 : 1);
    depth++;
  }
  // node < 2^31 bounds depth by 31, so the mask never needs bit 32 or more.
  out->node = node;
  out->depth = depth;
  out->page = hash & ((uint64_t{1} << depth) - 1);
  return Status::Ok();
}

Status SplitMap::IsSet(uint64_t node, bool *set) {
  *set = false;
  if (node >= bit_end_) return Status::Ok();
  uint8_t byte;
  if (MapCovers()) {
    if (!GuardedCopy(&byte, map_ + node / 8, 1))
      return Damaged(damage_, kUnreadable, node / 8);
  } else {
    Block *block;
    KESH_RETURN_IF_ERROR(LoadBlock(node / kBitsPerBlock, &block));
    byte = (*block)[(node % kBitsPerBlock) / 8];
  }
  *set = ((byte >> (node % 8)) & 1) != 0;
  return Status::Ok();
}

Status SplitMap::Set(uint64_t node) {
  uint64_t index = node / kBitsPerBlock;
  Block *block = nullptr;
  Block updated;
  if (MapCovers()) {
    // The block as the file holds it; bytes past the end are zeros.
    updated.fill(0);
    const uint64_t start = index * kDirBlockSize;
    const uint64_t held = start < size_ ? std::min(kDirBlockSize, size_ - start) : 0;
    if (held > 0 && !GuardedCopy(updated.data(), map_ + start, held))
      return Damaged(damage_, kUnreadable, start);
  } else {
    KESH_RETURN_IF_ERROR(LoadBlock(index, &block));
    updated = *block;
  }
  uint64_t bit = node % kBitsPerBlock;
  updated[bit / 8] = static_cast<uint8_t>(updated[bit / 8] | (1u << (bit % 8)));
  // The whole block, as the other writer does: the file then always ends
  // at a block boundary, and the block needs no read-modify-write later.
  KESH_RETURN_IF_ERROR(file_->WriteAt(index * kDirBlockSize, updated.data(), kDirBlockSize));
  // A mapped map sees the write through the mapping.
  if (block != nullptr) *block = updated;
  if (size_ < (index + 1) * kDirBlockSize) {
    size_ = (index + 1) * kDirBlockSize;
    bit_end_ = std::min(8 * size_, kBitLimit);
  }
  generation_++;
  return Status::Ok();
}

}  // namespace kesh::twofile
