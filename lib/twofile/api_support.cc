#include "twofile/api_support.h"

#include <cerrno>
#include <climits>

namespace kesh::twofile {

bool DatumBytes(datum d, std::string_view *out) {
  if (d.dsize < 0 || (d.dptr == nullptr && d.dsize != 0)) return false;
  *out = d.dsize == 0 ? std::string_view() : std::string_view(d.dptr, static_cast<size_t>(d.dsize));
  return true;
}

int ErrnoFor(const Status &status) {
  if (status.sys_errno() != 0) return status.sys_errno();
  switch (status.code()) {
    case KESH_ERR_READ_ONLY: return EPERM;
    case KESH_ERR_FAILED: return EIO;
    case KESH_ERR_NOMEM: return ENOMEM;
    case KESH_ERR_LOCKED: return EWOULDBLOCK;
    case KESH_ERR_NO_SPACE: return ENOSPC;
    case KESH_ERR_IO: return EIO;
    // Damage is EINVAL, as the other implementation of this form reports
    // a page it cannot accept.
    default: return EINVAL;
  }
}

datum DatumOf(std::string &s) {
  // c_str() is never null; pages hold at most 1024 bytes, so the size fits.
  return datum{const_cast<char *>(s.c_str()), static_cast<int>(s.size())};
}

}  // namespace kesh::twofile
