// The open of the maintenance tool (tools/keshtool): a native database
// opened read-only, telling where damage is even when the open itself is
// refused. Its successor is the inspection module (native/inspect.h,
// OpenInspector), which hands out no engine; this stays until keshtool
// has moved there. Not part of the exported interface (lib/kesh.map does
// not name it).
#ifndef KESH_API_MAINTENANCE_OPEN_H
#define KESH_API_MAINTENANCE_OPEN_H

#include <memory>
#include <string>

#include "common/status.h"
#include "native/database.h"

namespace kesh::api {

// Opens the native database at path read-only (a shared lock; the journal
// is replayed into a private copy, so the file is never written). On
// success *db holds it. When the open is refused as damaged, *where holds
// the first finding with its byte offset (where->seen false if it could not
// be located); for any other failure *where is left empty.
Status OpenForInspection(const std::string &path, std::unique_ptr<native::Database> *db,
                         DamageRecord *where);

}  // namespace kesh::api

#endif  // KESH_API_MAINTENANCE_OPEN_H
