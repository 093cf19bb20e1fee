// ReadFile: one native file as the reading protocol (reader.h) reads it:
// its shared mapping, the counters of its shared area, the size of the file
// as far as the handle knows it, and the overlay a killed writer's state is
// read through (docs/concurrency.md).
//
// A handle reads through one ReadFile at a time (Reader::Publish); after a
// reorganize it publishes the new file's and keeps the old one, whose
// mapping a thread may still be reading, until it closes. Every field that
// a reading thread uses is either fixed when the ReadFile is made or an
// atomic; the overlay's mapping is changed only under the handle's mutex.
#ifndef KESH_NATIVE_READ_FILE_H
#define KESH_NATIVE_READ_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "native/shared_area.h"
#include "native/storage.h"

namespace kesh::native {

// Aligned to a cache line, so that no object the writer changes shares a
// line with the fields every read loads.
struct alignas(64) ReadFile {
  const char *base = nullptr;  // the shared mapping (read-only in a reader)
  uint64_t reserve = 0;        // bytes of address space it reserves
  int fd = -1;                 // the file's descriptor, owned elsewhere
  uint64_t area = 0;           // byte offset of the shared area
  uint32_t number = 0;         // of this file among the handle's
  bool ours = false;           // this handle is the file's writer
  // Bytes the file is known to have; never more than it has, since the
  // file never shrinks while a reader maps it.
  std::atomic<uint64_t> known_size{0};

  // The killed writer's state: a private mapping with the journal's
  // current epoch applied, valid while the generation is the one it was
  // built under.
  std::atomic<const char *> overlay{nullptr};
  std::atomic<uint64_t> overlay_generation{0};
  std::atomic<uint64_t> overlay_size{0};
  // Moves whenever the overlay's bytes change under the same generation:
  // never for a killed writer's, at every change for a batch's view (a
  // walk's position in one holds only while it stays).
  std::atomic<uint64_t> overlay_epoch{0};
  // This is a batch's view (Database::BeginBatch): read only under the
  // handle's mutex, never published.
  bool batch_view = false;
  std::unique_ptr<Storage> overlay_storage;  // under the handle's mutex

  // Counter i of the shared area (an index of shared_area.h).
  uint64_t Counter(uint32_t i) const {
    // Read-only memory: an atomic load does not write it.
    uint64_t *c = const_cast<uint64_t *>(reinterpret_cast<const uint64_t *>(base + area)) + i;
    return std::atomic_ref<uint64_t>(*c).load(std::memory_order_acquire);
  }
  uint64_t generation() const { return Counter(kSOffGeneration / 8); }
  // The replaced word (shared_area.h): nonzero while or after a
  // reorganize renames a copy over the file.
  bool replaced() const { return Counter(kSOffReplaced / 8) != 0; }
  // Asks the kernel for the file's size again; false when that fails.
  bool RefreshSize();
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_READ_FILE_H
