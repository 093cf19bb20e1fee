#include "common/open_file.h"

#include <fcntl.h>

#include <cerrno>

namespace kesh {

namespace {

// The open itself; the lock is OpenFile's.
Status OpenOrCreate(const std::string &path, const OpenRequest &request, File *out,
                    bool *created) {
  const int access = request.writable ? O_RDWR : O_RDONLY;
  if (request.create == OpenRequest::Create::kExclusive) {
    KESH_RETURN_IF_ERROR(File::Open(path, access | O_CREAT | O_EXCL, request.mode, out));
    *created = true;
    return Status::Ok();
  }
  Status s = File::Open(path, access, 0, out);
  if (s.ok() || request.create == OpenRequest::Create::kNo || s.sys_errno() != ENOENT) return s;
  s = File::Open(path, access | O_CREAT | O_EXCL, request.mode, out);
  if (s.ok()) {
    *created = true;
    return s;
  }
  // Made by somebody else between the two opens: use theirs.
  if (s.sys_errno() == EEXIST) return File::Open(path, access, 0, out);
  return s;
}

}  // namespace

Status OpenFile(const std::string &path, const OpenRequest &request, File *out, bool *created) {
  *created = false;
  Status s = OpenOrCreate(path, request, out, created);
  if (s.ok() && request.lock.has_value()) {
    s = LockFile(out->fd(), *request.lock);
    // Somebody holds a file we just made: it is theirs now, not ours to
    // take back.
    if (!s.ok()) *created = false;
  }
  if (!s.ok()) out->Close();
  return s;
}

}  // namespace kesh
