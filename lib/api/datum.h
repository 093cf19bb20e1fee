// A datum of the two-file interfaces as bytes, and bytes as a datum.
#ifndef KESH_API_DATUM_H
#define KESH_API_DATUM_H

#include <string>
#include <string_view>

#include <kesh/datum.h>

namespace kesh::api {

// False for a datum no caller can mean: a negative size, or bytes behind a
// null pointer. A null pointer with size 0 is the empty key or content.
bool DatumBytes(datum d, std::string_view *out);

// A datum over the bytes of s, which stay owned by s. Never a null pointer,
// even for zero bytes: null means "none". s holds at most one page's
// bytes (1024), so its size fits the int.
datum DatumOf(std::string &s);

inline datum NoDatum() { return datum{nullptr, 0}; }

}  // namespace kesh::api

#endif  // KESH_API_DATUM_H
