#include "twofile/split_map.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kesh::twofile {

namespace {
// The smallest mapping made: a growing map remaps rarely.
constexpr uint64_t kMinMapLength = uint64_t{1} << 16;
}  // namespace

void SplitMap::Reset(File *file, uint64_t size, DamageRecord *damage) {
  map_.Unmap();
  damage_ = damage;
  file_ = file;
  size_ = file != nullptr ? size : 0;
  bit_end_ = std::min(8 * size_, kBitLimit);
  generation_++;
}

Status SplitMap::Cover() {
  // Only the bytes of consulted bits: a hostile .dir may be far larger
  // than the 256 MiB they take. A lookup touches a byte or so per tree
  // level, far apart: read-ahead around each fault would read mostly holes
  // of a sparse file.
  return map_.Cover(file_->fd(), (bit_end_ + 7) / 8, kMinMapLength, Mapping::Access::kRandom);
}

// Called for every lookup: once the mapping covers the bits, a lookup is a
// load per tree level and no call.
Status SplitMap::Find(uint64_t hash, Location *out) {
  uint64_t node = 0;
  int depth = 0;
  if (bit_end_ > 0) {
    KESH_RETURN_IF_ERROR(Cover());
    const uint8_t *bits = this->bits();
    while (node < bit_end_ && ((bits[node / 8] >> (node % 8)) & 1) != 0) {
      node = 2 * node + (((hash >> depth) & 1) ? 2 : 1);
      depth++;
    }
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
  KESH_RETURN_IF_ERROR(Cover());
  *set = ((bits()[node / 8] >> (node % 8)) & 1) != 0;
  return Status::Ok();
}

Status SplitMap::Set(uint64_t node) {
  const uint64_t index = node / (8 * kDirBlockSize);
  const uint64_t start = index * kDirBlockSize;
  // The block as the file holds it; bytes past the end are zeros.
  std::array<uint8_t, kDirBlockSize> block{};
  const uint64_t held = start < size_ ? std::min(kDirBlockSize, size_ - start) : 0;
  if (held > 0) {
    KESH_RETURN_IF_ERROR(Cover());
    std::memcpy(block.data(), bits() + start, held);
  }
  const uint64_t bit = node % (8 * kDirBlockSize);
  block[bit / 8] = static_cast<uint8_t>(block[bit / 8] | (1u << (bit % 8)));
  // The whole block, as the other programs of the form write it: the file
  // then always ends at a block boundary. The mapping shows the write.
  KESH_RETURN_IF_ERROR(file_->WriteAt(start, block.data(), kDirBlockSize));
  if (size_ < start + kDirBlockSize) {
    size_ = start + kDirBlockSize;
    bit_end_ = std::min(8 * size_, kBitLimit);
  }
  generation_++;
  return Status::Ok();
}

}  // namespace kesh::twofile
