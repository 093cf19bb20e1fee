// The engine behind an open native handle, for tests that must reach it
// (its structure check and journal through the examination module,
// native/examine.h) without depending on the handle's layout. Inline and
// used by no part of the library: nothing of it ships.
#ifndef KESH_API_HANDLE_ENGINE_H
#define KESH_API_HANDLE_ENGINE_H

#include <kesh/kesh.h>

#include "api/native_handle.h"
#include "native/database.h"

namespace kesh::api {

inline native::Database &HandleEngine(kesh_db db) { return *db->db; }

}  // namespace kesh::api

#endif  // KESH_API_HANDLE_ENGINE_H
