/*
 * Turns the three sources of failure, an errno, damage found in a file and a C++ exception, into a
 * Status.
 */
#include "common/status.h"

#include <cerrno>
#include <new>
#include <stdexcept>

namespace kesh {

Status Status::FromErrno(int e) {
  switch (e) {
    // A failure that left no errno must still not look like success.
    case 0: return Status(KESH_ERR_IO, 0);
    case ENOENT: return Status(KESH_ERR_NO_FILE, e);
    case EACCES:
    case EPERM:
    case EROFS: return Status(KESH_ERR_ACCESS, e);
    case ENOMEM: return Status(KESH_ERR_NOMEM, e);
    case ENOSPC:
    case EDQUOT: return Status(KESH_ERR_NO_SPACE, e);
    case EFBIG: return Status(KESH_ERR_FILE_SIZE, e);
    case EWOULDBLOCK: return Status(KESH_ERR_LOCKED, e);
    case EISDIR:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    // The errno is kept beside the code, so a caller can still tell EEXIST from the others grouped
    // here.
    case EEXIST: return Status(KESH_ERR_OPEN, e);
    default: return Status(KESH_ERR_IO, e);
  }
}

Status Damaged(DamageRecord *record, const char *what, uint64_t offset) {
  if (record != nullptr && !record->seen) {
    record->seen = true;
    record->what = what;
    record->offset = offset;
  }
  return Status(KESH_ERR_DAMAGED);
}

Status StatusOfCurrentException() noexcept {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none in flight this would end the process.
    throw;
  } catch (const std::bad_alloc &) {
    return Status(KESH_ERR_NOMEM, ENOMEM);
  } catch (const std::length_error &) {
    return Status(KESH_ERR_NOMEM, ENOMEM);
  } catch (...) {
    return Status(KESH_ERR_INTERNAL);
  }
}

}  // namespace kesh
