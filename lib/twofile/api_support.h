// What the ndbm-style and dbm-style entry points share: turning datums
// into byte ranges and a Status into errno, and keeping exceptions in.
#ifndef KESH_TWOFILE_API_SUPPORT_H
#define KESH_TWOFILE_API_SUPPORT_H

#include <string>
#include <string_view>

#include <kesh/datum.h>

#include "common/status.h"

namespace kesh::twofile {

// False for a datum no caller can mean: a negative size, or bytes behind a
// null pointer. A null pointer with size 0 is the empty key or content.
bool DatumBytes(datum d, std::string_view *out);

// The errno a failed call leaves: the system's own when a system call
// failed, else the nearest one for the code.
int ErrnoFor(const Status &status);

// A datum over the bytes of s, which stay owned by s. Never a null pointer,
// even for zero bytes: null means "none".
datum DatumOf(std::string &s);

inline datum NoDatum() { return datum{nullptr, 0}; }

// Runs body() and returns its answer. No exception may cross a C entry
// point, and the engine allocates (page caches, bitmap blocks, the damage
// record, the caller's copies): an exception (std::bad_alloc, or
// std::length_error for a size no allocation can meet) runs on_exception,
// which records ENOMEM where the interface keeps its errors, and the
// answer is `failed`. The engine stays consistent when one is thrown: its
// writes are ordered so that stopping after any of them leaves every
// stored pair where its key leads (docs/format-twofile.md, "Crash
// safety"), and what it keeps in memory is updated only after each write.
template <typename OnException, typename Result, typename Body>
Result Guarded(OnException on_exception, Result failed, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    on_exception();
    return failed;
  }
}

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_API_SUPPORT_H
