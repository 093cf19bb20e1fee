#include "twofile/page_reader.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"

namespace kesh::twofile {

namespace {

// The smallest mapping made: growing a small database remaps rarely. Page
// numbers stay below 2^32, so a mapping stays below 2^42 bytes (4 TiB of
// the 128 TiB a process can address).
constexpr uint64_t kMinMapLength = uint64_t{1} << 20;

}  // namespace

void PageReader::Reset(const File *pag, uint64_t size) {
  map_.Unmap();
  fd_ = pag != nullptr ? pag->fd() : -1;
  size_ = pag != nullptr ? size : 0;
  extents_.Reset(fd_);
}

Status PageReader::Cover() {
  // Lookups land anywhere: a fault reads the page it touches and not the
  // holes around it. Walks ask for what lies ahead themselves (DataExtents).
  return map_.Cover(fd_, size_, kMinMapLength, Mapping::Access::kRandom);
}

Status PageReader::Read(uint64_t number, Page *page, DamageRecord *damage) {
  const uint64_t offset = PageOffset(number);
  if (!RangeInside(offset, kPageSize, size_))
    return Damaged(damage, "last page of the .pag is cut short", size_);
  KESH_RETURN_IF_ERROR(Cover());
  std::memcpy(page->bytes, map_.data() + offset, kPageSize);
  return CheckPage(*page, damage, offset);
}

bool PageReader::Empty(uint64_t number) {
  const uint64_t offset = PageOffset(number);
  if (!RangeInside(offset, kPageSize, size_) || !Cover().ok()) return false;
  return DecodeU16(map_.data() + offset) == 0;
}

void PageReader::Wrote(uint64_t number) {
  size_ = std::max(size_, PageOffset(number) + kPageSize);
  extents_.Wrote(number);
}

}  // namespace kesh::twofile
