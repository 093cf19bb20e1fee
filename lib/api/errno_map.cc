#include "api/errno_map.h"

#include <cerrno>

namespace kesh::api {

int ErrnoFor(const Status &status) {
  if (status.sys_errno() != 0) return status.sys_errno();
  switch (status.code()) {
    case KESH_ERR_READ_ONLY: return EPERM;
    case KESH_ERR_FAILED: return EIO;
    case KESH_ERR_NOMEM: return ENOMEM;
    case KESH_ERR_LOCKED: return EWOULDBLOCK;
    case KESH_ERR_NO_SPACE: return ENOSPC;
    case KESH_ERR_IO: return EIO;
    // Damage is EINVAL, as the other programs of the two-file form report
    // a page they cannot accept.
    default: return EINVAL;
  }
}

}  // namespace kesh::api
