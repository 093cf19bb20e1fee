/*
 * Wraps mmap and the calls on a mapped range around one pair, base_ and reserve_, which are set
 * together after a successful mmap and cleared together by Unmap. Map and Cover replace what was
 * mapped before, while MapPrivateAgain and DropPrivatePages renew the contents at the same
 * address. Sync and PrefaultForWrite add offsets to base_ unchecked, so they need a live mapping
 * that holds the range.
 */
#include "common/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace kesh {

Mapping::~Mapping() { Unmap(); }

Status Mapping::Map(int fd, uint64_t reserve, Mode mode) {
  Unmap();
  const int flags = mode == Mode::kPrivate ? MAP_PRIVATE : MAP_SHARED;
  const int prot = mode == Mode::kSharedReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void *p = ::mmap(nullptr, reserve, prot, flags | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  base_ = static_cast<char *>(p);
  reserve_ = reserve;
  return Status::Ok();
}

Status Mapping::MapPrivateAgain(int fd) {
  if (base_ == nullptr) return Status(KESH_ERR_INTERNAL);
  // MAP_FIXED swaps the new mapping in over the old one in a single call; unmapping first would
  // leave a gap in which a reader faults or another mmap takes the range.
  void *p = ::mmap(base_, reserve_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  return Status::Ok();
}

Status Mapping::Cover(int fd, uint64_t size, uint64_t min_reserve, Access access) {
  if (size <= reserve_) return Status::Ok();
  // The old range goes first, so the two never need address space together. With size 5000 and
  // min_reserve 4096 the new length is 8192.
  Unmap();
  // File sizes stay below 2^63 (off_t), so bit_ceil cannot overflow.
  const uint64_t length = std::bit_ceil(std::max(size, min_reserve));
  void *p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  // Advice only: a refusal changes nothing but speed.
  if (access == Access::kRandom) (void)::madvise(p, length, MADV_RANDOM);
  base_ = static_cast<char *>(p);
  reserve_ = length;
  return Status::Ok();
}

void Mapping::Unmap() {
  if (base_ != nullptr) ::munmap(base_, reserve_);
  base_ = nullptr;
  reserve_ = 0;
}

Status Mapping::Sync(uint64_t offset, uint64_t length) {
  uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // msync wants a page-aligned start, so the range is widened downwards: with 4096-byte pages,
  // offset 5000 and length 100 give start 4096 and 1004 bytes.
  uint64_t start = offset & ~(page - 1);
  if (::msync(base_ + start, offset + length - start, MS_SYNC) != 0)
    return Status::FromErrno(errno);
  return Status::Ok();
}

void Mapping::PrefaultForWrite(uint64_t offset, uint64_t length) {
#ifdef MADV_POPULATE_WRITE
  uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t start = offset & ~(page - 1);
  (void)::madvise(base_ + start, offset + length - start, MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Status Mapping::Protect() {
  if (base_ != nullptr && ::mprotect(base_, reserve_, PROT_READ) != 0)
    return Status::FromErrno(errno);
  return Status::Ok();
}

Status Mapping::DropPrivatePages(uint64_t length) {
  if (base_ == nullptr || length == 0) return Status::Ok();
  uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages but never past the reservation: with 4096-byte pages, 5000 becomes
  // 8192.
  length = std::min((length + page - 1) & ~(page - 1), reserve_);
  if (::madvise(base_, length, MADV_DONTNEED) != 0) return Status::FromErrno(errno);
  return Status::Ok();
}

}  // namespace kesh
