#include "common/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kesh {

namespace {

// The refusal of a file that is not a regular one, with the errno that the
// two-file interface leaves: EISDIR says it best for a directory; a FIFO,
// device or socket has no errno of its own, and gets EINVAL, that of an
// argument the call cannot take.
Status NotRegular(mode_t mode) {
  return Status(KESH_ERR_NOT_REGULAR, S_ISDIR(mode) ? EISDIR : EINVAL);
}

int OpenRetrying(const std::string &path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

File::~File() { Close(); }

File::File(File &&other) noexcept
    : fd_(other.fd_), known_size_(other.known_size_), limit_seen_(other.limit_seen_) {
  other.fd_ = -1;
}

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    known_size_ = other.known_size_;
    limit_seen_ = other.limit_seen_;
    other.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  known_size_ = 0;
  limit_seen_ = 0;
}

Status File::Adopt(int fd, File *out) {
  if (fd >= 0 && fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    if (moved < 0) return Status::FromErrno(e);
    fd = moved;
  }
  out->Close();
  out->fd_ = fd;
  return Status::Ok();
}

Status File::Open(const std::string &path, int flags, int mode, File *out) {
  // Refused before the open where it can be seen: the open of a device can
  // do something by itself (a tape rewinds, a watchdog starts).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(st.st_mode);
  // Whatever the name holds by the time of the open: O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer, O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  int fd = OpenRetrying(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return errno == EISDIR ? NotRegular(S_IFDIR) : Status::FromErrno(errno);
  File file;
  KESH_RETURN_IF_ERROR(Adopt(fd, &file));
  if (::fstat(file.fd_, &st) != 0) return Status::FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode);
  // A regular file ignores O_NONBLOCK, but no later call should meet a
  // descriptor that says it does not block.
  int fl = ::fcntl(file.fd_, F_GETFL);
  if (fl < 0 || ::fcntl(file.fd_, F_SETFL, fl & ~O_NONBLOCK) != 0) return Status::FromErrno(errno);
  *out = std::move(file);
  return Status::Ok();
}

Status File::OpenDirectory(const std::string &path, File *out) {
  int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return Status::FromErrno(errno);
  return Adopt(fd, out);
}

Status File::CheckSizeLimit(uint64_t end, bool grows_only) const {
  if (end <= known_size_ && end <= limit_seen_) return Status::Ok();
  struct rlimit lim;
  limit_seen_ = ::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY
                    ? UINT64_MAX
                    : static_cast<uint64_t>(lim.rlim_cur);
  if (end <= limit_seen_) return Status::Ok();
  if (grows_only) {
    uint64_t size = 0;
    KESH_RETURN_IF_ERROR(Size(&size));
    if (end <= size) return Status::Ok();
  }
  return Status(KESH_ERR_FILE_SIZE, EFBIG);
}

Status File::ReadAt(uint64_t offset, void *buf, size_t n, size_t *got) const {
  auto *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  if (done < n) std::memset(p + done, 0, n - done);
  if (got) *got = done;
  return Status::Ok();
}

Status File::WriteAt(uint64_t offset, const void *buf, size_t n) {
  // A write that ends past the limit raises SIGXFSZ wherever it starts
  // (the kernel shortens it, and signals at the next).
  if (n != 0) KESH_RETURN_IF_ERROR(CheckSizeLimit(offset + n, false));
  const auto *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    if (w == 0) return Status(KESH_ERR_IO, EIO);
    done += static_cast<size_t>(w);
  }
  known_size_ = std::max(known_size_, offset + n);
  return Status::Ok();
}

Status File::Size(uint64_t *size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::FromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  known_size_ = *size;
  return Status::Ok();
}

Status File::Truncate(uint64_t size) {
  KESH_RETURN_IF_ERROR(CheckSizeLimit(size, true));
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Status::FromErrno(errno);
  known_size_ = size;
  return Status::Ok();
}

Status File::Allocate(uint64_t offset, uint64_t length) {
  KESH_RETURN_IF_ERROR(CheckSizeLimit(offset + length, true));
  int r = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (r == 0) {
    known_size_ = std::max(known_size_, offset + length);
    return Status::Ok();
  }
  if (r != EOPNOTSUPP && r != EINVAL) return Status::FromErrno(r);
  // The filesystem cannot reserve blocks: write zeros instead, which claims
  // them the same way (or fails with ENOSPC here rather than later).
  std::vector<char> zeros(64 * 1024, 0);
  uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
    KESH_RETURN_IF_ERROR(WriteAt(at, zeros.data(), n));
    at += n;
  }
  return Status::Ok();
}

Status File::SyncData() {
  int r;
  do {
    r = ::fdatasync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Status::FromErrno(errno);
  return Status::Ok();
}

Status File::Sync() {
  int r;
  do {
    r = ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Status::Ok() : Status::FromErrno(errno);
}

}  // namespace kesh
