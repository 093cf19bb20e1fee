// What the ndbm-style and dbm-style entry points share: turning datums
// into byte ranges and a Status into errno.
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

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_API_SUPPORT_H
