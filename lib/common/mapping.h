// Mapping: a fixed range of address space mapped over a database file.
//
// The whole range that the format can ever address is reserved at once, so
// the base address never moves while the file grows and pointers into the
// mapping stay valid for the life of the handle. Only bytes below the
// file's size may be touched (beyond it the kernel raises SIGBUS): callers
// grow the file, with space allocated, before they use new bytes.
//
// A writable mapping is MAP_SHARED: a store into it is in the operating
// system at once, so a process kill cannot lose it. A read-only handle maps
// MAP_PRIVATE, so that it may patch its private copy (journal replay)
// without writing to a file it must not change.
#ifndef KESH_COMMON_MAPPING_H
#define KESH_COMMON_MAPPING_H

#include <cstdint>
#include <utility>

#include "common/status.h"

namespace kesh {

class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;

  enum class Mode { kShared, kPrivate };
  Status Map(int fd, uint64_t reserve, Mode mode);
  void Unmap();
  void Swap(Mapping &other) {
    std::swap(base_, other.base_);
    std::swap(reserve_, other.reserve_);
  }

  char *data() const { return base_; }
  uint64_t reserved() const { return reserve_; }
  // msync(MS_SYNC) of the pages holding [offset, offset + length).
  Status Sync(uint64_t offset, uint64_t length);
  // Maps the pages holding [offset, offset + length), which must lie inside
  // the file, for writing now: one call instead of a page fault per page as
  // the bytes are first written. Only a hint, so failures are ignored: a
  // page left out is mapped at its first write, as always.
  void PrefaultForWrite(uint64_t offset, uint64_t length);

 private:
  char *base_ = nullptr;
  uint64_t reserve_ = 0;
};

}  // namespace kesh

#endif  // KESH_COMMON_MAPPING_H
