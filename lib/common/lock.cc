#include "common/lock.h"

#include <sys/file.h>

#include <cerrno>

namespace kesh {

Status LockFile(int fd, LockKind kind) {
  int op = (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Status::Ok();
  if (errno == EWOULDBLOCK) return Status(KESH_ERR_LOCKED, errno);
  return Status::FromErrno(errno);
}

void UnlockFile(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace kesh
