// The errno that a failed call of the two-file interfaces (<kesh/ndbm.h>,
// <kesh/dbm.h>) leaves: docs/format-twofile.md, "Errors".
#ifndef KESH_API_ERRNO_MAP_H
#define KESH_API_ERRNO_MAP_H

#include "common/status.h"

namespace kesh::api {

// The system's own errno when a system call failed, else the nearest one
// for the status code.
int ErrnoFor(const Status &status);

}  // namespace kesh::api

#endif  // KESH_API_ERRNO_MAP_H
