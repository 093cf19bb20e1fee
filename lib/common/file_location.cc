#include "common/file_location.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace kesh {

namespace {

// Attempts at a fresh temporary name before giving up: each clash means
// another process of the same pid number left one behind.
constexpr int kNameAttempts = 100;

std::string TemporaryName(int attempt) {
  char name[64];
  std::snprintf(name, sizeof name, ".kesh-reorganize-%d-%d", static_cast<int>(::getpid()), attempt);
  return name;
}

}  // namespace

void FileLocation::Find(const std::string &path) {
  dir_.Close();
  name_.clear();
  std::unique_ptr<char, void (*)(void *)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (resolved == nullptr) {
    status_ = Status::FromErrno(errno);
    return;
  }
  // realpath gives an absolute path with no "." or ".." parts, whose last
  // part is the file itself.
  const std::string full = resolved.get();
  const size_t slash = full.rfind('/');
  name_ = full.substr(slash + 1);
  status_ = File::OpenDirectory(slash == 0 ? "/" : full.substr(0, slash), &dir_);
}

Status FileLocation::Check(const File &file) const {
  if (!status_.ok()) return status_;
  struct stat open_file, named;
  if (::fstat(file.fd(), &open_file) != 0) return Status::FromErrno(errno);
  if (::fstatat(dir_.fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Status(KESH_ERR_MOVED);
    return Status::FromErrno(errno);
  }
  if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino)
    return Status(KESH_ERR_MOVED);
  return Status::Ok();
}

Status FileLocation::CreateTemporary(int mode, File *out, std::string *temp_name) const {
  temp_name->clear();
  KESH_RETURN_IF_ERROR(status_);
  int fd;
  do {
    fd = ::openat(dir_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return File::Adopt(fd, out);
  // No O_TMPFILE here (an old kernel or a filesystem without it): a named
  // file, which a kill can leave behind but which holds no record of the
  // database until it is complete.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TemporaryName(attempt);
    do {
      fd = ::openat(dir_.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      *temp_name = std::move(name);
      Status s = File::Adopt(fd, out);
      if (!s.ok()) {
        Remove(*temp_name);
        temp_name->clear();
      }
      return s;
    }
    if (errno != EEXIST) break;
  }
  return Status::FromErrno(errno);
}

Status FileLocation::Replace(const File &temp, std::string *temp_name, const File &current) const {
  Status s = status_;
  if (s.ok() && temp_name->empty()) {
    // Linked through its /proc name: linkat with AT_EMPTY_PATH would need
    // a capability that a database's user need not have.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", temp.fd());
    for (int attempt = 0;; ++attempt) {
      std::string name = TemporaryName(attempt);
      if (::linkat(AT_FDCWD, proc, dir_.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        *temp_name = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
        s = Status::FromErrno(errno);
        break;
      }
    }
  }
  if (s.ok()) s = Check(current);
  if (s.ok() && ::renameat(dir_.fd(), temp_name->c_str(), dir_.fd(), name_.c_str()) != 0)
    s = Status::FromErrno(errno);
  if (!s.ok()) Remove(*temp_name);
  temp_name->clear();
  return s;
}

void FileLocation::Remove(const std::string &temp_name) const {
  if (!temp_name.empty() && dir_.is_open()) (void)::unlinkat(dir_.fd(), temp_name.c_str(), 0);
}

Status FileLocation::OpenNamed(File *out) const {
  KESH_RETURN_IF_ERROR(status_);
  const int fd = ::openat(dir_.fd(), name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    return S_ISREG(st.st_mode) ? Status::FromErrno(e) : Status(KESH_ERR_NOT_REGULAR);
  }
  return File::Adopt(fd, out);
}

Status FileLocation::SyncDirectory() {
  KESH_RETURN_IF_ERROR(status_);
  return dir_.Sync();
}

}  // namespace kesh
