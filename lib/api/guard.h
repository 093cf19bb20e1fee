// The one exception guard of the C entry points: no C++ exception may
// reach a caller written in C, and the engines allocate (the caller's
// copies, the record of the first damage seen, the change being built).
#ifndef KESH_API_GUARD_H
#define KESH_API_GUARD_H

#include "common/status.h"

namespace kesh::api {

// Runs body() and returns its answer. An exception that escapes it (an
// allocation failed: std::bad_alloc, or std::length_error for a size no
// allocation can meet) becomes the Status StatusOfCurrentException gives
// it; on_exception(status) records it where the interface keeps its
// errors, and the answer is `failed`. on_exception must not throw.
//
// The engines stay consistent when one is thrown: what they keep in memory
// is updated only after the write it mirrors, and a change under
// construction is abandoned by on_exception.
template <typename Result, typename OnException, typename Body>
Result RunEntryPoint(Result failed, OnException on_exception, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    on_exception(StatusOfCurrentException());
    return failed;
  }
}

}  // namespace kesh::api

#endif  // KESH_API_GUARD_H
