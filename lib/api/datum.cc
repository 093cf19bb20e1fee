/*
 * Converts between the two-file interfaces' datum and C++ strings without copying bytes, so a
 * result lives only as long as its source.
 */
#include "api/datum.h"

namespace kesh::api {

bool DatumBytes(datum d, std::string_view *out) {
  if (d.dsize < 0 || (d.dptr == nullptr && d.dsize != 0)) return false;
  *out = d.dsize == 0 ? std::string_view() : std::string_view(d.dptr, static_cast<size_t>(d.dsize));
  return true;
}

datum DatumOf(std::string &s) {
  // c_str() is never null.
  return datum{const_cast<char *>(s.c_str()), static_cast<int>(s.size())};
}

}  // namespace kesh::api
