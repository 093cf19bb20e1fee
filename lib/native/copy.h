// The online copy (docs/concurrency.md, "Online copy"): a consistent image
// of a native file, as it stood at one instant, written to a new file while
// its writer (another process, another handle, another thread of this one)
// keeps changing it.
//
// The copier reads the file in regions of 64 KiB, one per data counter
// (shared_area.h): each region is copied between two loads of its
// counter, and kept when the counter stood still and even. A pass copies
// every region whose counter moved since its last copy; a *sweep* then
// loads every counter once more, and when none moved since its region was
// copied, the image is the file at the sweep: every marked apply of the
// writer either reached no copied region after its copy (it is wholly out)
// or was seen (that region is copied again). That needs every byte a
// change publishes to be marked, the bodies it wrote in place before its
// seal included (Change::WriteExtent notes them).
//
// Bytes no counter covers are not taken from the file: the shared area is
// zeros in the image (nothing in it is needed to open a file), and, when a
// writer lived, the journal ring too, with the image's header starting a
// new epoch at its applied sequence: a record sealed but not yet applied
// at the sweep is then out, as its change. When no writer lives (none, or
// one that was killed), nothing moves: the image is the file byte for byte
// but the shared area, and its journal is recovered at its first open as
// the file's would be.
//
// A writer at full speed changes regions faster than they are copied
// again, so passes alone need not end. The copier then asks the writer to
// hold between changes for the last pass: a copier whose handle is the
// writer takes the handle's mutex; any other takes the copy byte's lock
// (byte 2) and sets the copy-hold word through a writable mapping of the
// control line of its own (a read-only handle opens the file again for
// writing through /proc/self/fd, refused without write permission: such a
// copier gets no hold and fails with KESH_ERR_BUSY when passes do not end).
// The writer (ChangeCounters::HoldForCopy) waits while the word says held
// and the copier's lock lives, for at most kMaxCopyHoldMs, then goes on.
#ifndef KESH_NATIVE_COPY_H
#define KESH_NATIVE_COPY_H

#include <cstdint>
#include <mutex>
#include <string>

#include "common/status.h"
#include "native/read_file.h"

namespace kesh::native {

// What one copy did, for tests and benchmarks.
struct CopyStats {
  int passes = 0;     // over the regions, in the last file copied
  int holds = 0;      // times the writer was asked to hold
  int restarts = 0;   // the file was replaced (reorganize) or a writer opened
  bool journal_kept = false;  // no writer lived: the image keeps the journal
  uint64_t bytes = 0;         // of the image
};

// Passes without a hold before the copier gives up (KESH_ERR_BUSY) when it
// cannot ask for one; holds asked before it gives up; restarts after a
// reorganize or a writer's open before it gives up.
constexpr int kMaxCopyPassesUnheld = 64;
constexpr int kMaxCopyHolds = 4;
constexpr int kMaxCopyRestarts = 8;

// Where a copy reads from: the file a handle reads now, and how it follows
// a reorganize and holds the writer.
struct CopySource {
  // The file published for reads now (after a reorganize: the new one,
  // once `follow` has run).
  ReadFile *(*current)(void *ctx) = nullptr;
  // The file was replaced: publish the file the name leads to now.
  Status (*follow)(void *ctx) = nullptr;
  void *ctx = nullptr;
  // Set when the copying handle is the file's writer: its mutex is the
  // hold, and no other writer can live.
  std::mutex *writer_mutex = nullptr;
};

// Writes the image to a new file at `path` (a temporary name in its
// directory, flushed, renamed into place, the directory flushed). An
// existing path is refused with KESH_ERR_EXISTS unless `replace`; the
// source file itself is refused with KESH_ERR_BAD_ARG. Nothing is left at
// path or under a temporary name when it fails.
Status CopyDatabase(const CopySource &source, const std::string &path, bool replace,
                    CopyStats *stats = nullptr);

}  // namespace kesh::native

#endif  // KESH_NATIVE_COPY_H
