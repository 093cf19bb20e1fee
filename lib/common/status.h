// Status: how every internal routine reports success or failure.
//
// A Status holds one of the KESH_* codes of <kesh/kesh.h> (KESH_NO_ERROR for
// success) and, when a system call failed, the errno it left. The thin API
// layer turns it into kesh_errno, dbm_error/errno, or a return value.
#ifndef KESH_COMMON_STATUS_H
#define KESH_COMMON_STATUS_H

#include <cstdint>
#include <string>

#include <kesh/kesh.h>

namespace kesh {

class [[nodiscard]] Status {
 public:
  Status() = default;
  explicit Status(int code, int sys_errno = 0) : code_(code), errno_(sys_errno) {}

  static Status Ok() { return Status(); }
  // Maps a failed system call's errno to the nearest code.
  static Status FromErrno(int sys_errno);

  bool ok() const { return code_ == KESH_NO_ERROR; }
  int code() const { return code_; }
  int sys_errno() const { return errno_; }

 private:
  int code_ = KESH_NO_ERROR;
  int errno_ = 0;
};

// Where damage in a file was first seen. One per open database: later
// findings do not overwrite the first, which is the one worth reporting.
struct DamageRecord {
  bool seen = false;
  std::string what;     // e.g. "bucket count exceeds bucket elems"
  uint64_t offset = 0;  // byte offset in the file of the damaged value
};

// The one helper through which damage found in a file is reported: records
// the first finding in *record (if not null) and returns KESH_ERR_DAMAGED.
Status Damaged(DamageRecord *record, const char *what, uint64_t offset);

// Inside a catch block: the Status of the exception being handled.
// Allocation failures (std::bad_alloc, and std::length_error from a size no
// allocation could meet) are KESH_ERR_NOMEM; anything else is
// KESH_ERR_INTERNAL. For the guard of the C entry points (api/guard.h),
// which never lets an exception reach a caller written in C.
Status StatusOfCurrentException() noexcept;

// Propagates a failed Status to the caller.
#define KESH_RETURN_IF_ERROR(expr)        \
  do {                                    \
    ::kesh::Status kesh_status_ = (expr); \
    if (!kesh_status_.ok()) return kesh_status_; \
  } while (0)

}  // namespace kesh

#endif  // KESH_COMMON_STATUS_H
