// A full structural check of an open native database: every directory
// entry, bucket, row, record and free extent, and that no two of them
// overlap. It reads the whole file, so it is for tools and tests (the kill
// torture test, keshtool check), never for the normal paths.
#ifndef KESH_NATIVE_CHECK_H
#define KESH_NATIVE_CHECK_H

#include <string>
#include <vector>

#include "native/database.h"

namespace kesh::native {

// Appends one line per inconsistency found (with where it is) to
// *problems; returns true when there was none.
bool CheckStructure(const Database &db, std::vector<std::string> *problems);

}  // namespace kesh::native

#endif  // KESH_NATIVE_CHECK_H
