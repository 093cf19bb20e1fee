// The structure behind a kesh_db handle: the database and the buffers that
// hold the inspection view between calls (each view its own, so that one
// view's pointer outlives a call of another); and the guard that keeps C++
// exceptions inside the native interface.
#ifndef KESH_API_NATIVE_HANDLE_H
#define KESH_API_NATIVE_HANDLE_H

#include <memory>
#include <vector>

#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/guard.h"
#include "common/status.h"
#include "native/database.h"

struct kesh_file {
  std::unique_ptr<kesh::native::Database> db;
  kesh_header_view header_view{};
  std::vector<kesh_avail_entry> header_avail;
  std::vector<int> directory;
  kesh_bucket_view bucket_view{};
  std::vector<kesh_hash_row> bucket_rows;
  std::vector<kesh_cache_row> cache;
  kesh_cache_row current_cache_row{};
};

namespace kesh::api {

// Runs the body of an entry point and returns its answer. An exception that
// escapes the body (an allocation failed: in the engine, for the view's
// buffers) becomes the error answer `none` with kesh_errno set, and the
// change the handle was building, if any, is forgotten: nothing reaches a
// caller written in C, and the handle stays as usable as after any refused
// change.
template <typename Answer, typename Body>
Answer Guarded(kesh_db db, Answer none, Body body) noexcept {
  return RunEntryPoint(none, [db](const Status &s) {
    kesh_errno = s.code();
    if (db != nullptr && db->db != nullptr) db->db->AbandonChange();
  }, body);
}

}  // namespace kesh::api

#endif  // KESH_API_NATIVE_HANDLE_H
