// Mapping: a range of address space mapped over a database file, the one
// way either engine maps a file.
//
// Only bytes below the file's size may be touched: beyond it the kernel
// raises SIGBUS, and the library installs no handler for it. Callers grow
// the file, with space allocated, before they use new bytes, and never read
// past the size they know. A process that ignores the lock and cuts the
// file short under a mapping makes the next touch of the lost pages raise
// SIGBUS; that is the one fault a mapped file cannot turn into an error
// (docs/promises.md, "Damaged and hostile files").
//
// Two uses:
//  - A fixed reservation (Map): the whole range the format can ever
//    address is reserved at once, so the base address never moves while
//    the file grows and pointers into the mapping stay valid for the life
//    of the handle. kShared is writable and MAP_SHARED: a store into it is
//    in the operating system at once, so a process kill cannot lose it.
//    kPrivate is writable and MAP_PRIVATE, so that a read-only handle may
//    patch its own copy (journal replay, for the overlay of a killed
//    writer's state) without writing to a file it must not change.
//    kSharedReadOnly is PROT_READ and MAP_SHARED: a reader beside a writer
//    sees every store of the writer at once, and cannot write.
//  - A read-only view that follows a growing file (Cover): PROT_READ and
//    MAP_SHARED, so that it shows the handle's own pwrites at once, over a
//    power of two at least as large as the file, mapped again larger when
//    the file outgrows it. A remap moves the base: pointers into the old
//    range die with it.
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

  enum class Mode { kShared, kPrivate, kSharedReadOnly };
  // How the pages will be read, passed to the kernel as advice. kRandom:
  // a fault reads the page it touches and nothing around it (no
  // read-ahead), for lookups that land anywhere in a sparse file.
  enum class Access { kNormal, kRandom };

  // Reserves `reserve` bytes of fd from offset 0, readable and (but
  // kSharedReadOnly) writable.
  Status Map(int fd, uint64_t reserve, Mode mode);
  // A kPrivate reservation mapped again in place (MAP_FIXED): every private
  // page is dropped and the file shows through again, and the range never
  // stops being mapped, so a thread reading it meanwhile does not fault.
  Status MapPrivateAgain(int fd);
  // Makes [0, size) of fd readable through a read-only shared mapping:
  // nothing to do when the mapping already covers it, else fd is mapped
  // again over bit_ceil(max(size, min_reserve)) bytes with the given
  // access advice. An empty size needs no mapping. A failed mmap leaves
  // no mapping (and the errno of mmap: ENOMEM when the address space is
  // exhausted); the next call tries again.
  Status Cover(int fd, uint64_t size, uint64_t min_reserve, Access access);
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
  // Makes the whole reservation read-only: a stray write faults at once.
  Status Protect();
  // Drops the pages of a private mapping over [0, length): each shows the
  // file's bytes again at its next touch (MADV_DONTNEED), and the address
  // range stays mapped, so a pointer into it stays valid.
  Status DropPrivatePages(uint64_t length);

 private:
  char *base_ = nullptr;
  uint64_t reserve_ = 0;
};

}  // namespace kesh

#endif  // KESH_COMMON_MAPPING_H
