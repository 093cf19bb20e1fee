// File: one open descriptor with the write, read and flush loops every
// engine needs, done right once: EINTR and short transfers retried, never a
// descriptor 0, 1 or 2 (a stray print must not land in a database), and
// close-on-exec.
//
// Two guards serve both engines. Open takes regular files only: a FIFO, a
// device or a socket is refused before it is opened where possible, and is
// opened without blocking where a race puts one there, so an open never
// waits for a writer nor wakes a device. And no call goes past the
// process's file-size limit (RLIMIT_FSIZE): the kernel would answer with
// SIGXFSZ, which kills a process that has not chosen to ignore it, and the
// library never changes signal dispositions, so the call is refused instead
// (KESH_ERR_FILE_SIZE, EFBIG). The limit is looked up (a system call) for
// every call that grows the file as far as this File knows, and for every
// one that reaches past the limit seen last; a write inside the file below
// that limit goes ahead on the last look, which costs nothing per write.
// So a limit lowered while the file is open below its size is first seen
// at the next growth.
#ifndef KESH_COMMON_FILE_H
#define KESH_COMMON_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace kesh {

class File {
 public:
  File() = default;
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  File(File &&other) noexcept;
  File &operator=(File &&other) noexcept;

  // open(2) of a regular file with flags and mode; O_CLOEXEC is added. The
  // descriptor is moved above 2 if the system handed out a standard one.
  // Anything but a regular file is refused with KESH_ERR_NOT_REGULAR
  // (errno EISDIR for a directory, EINVAL for the rest).
  static Status Open(const std::string &path, int flags, int mode, File *out);
  // A directory, opened for reading so that it can be flushed.
  static Status OpenDirectory(const std::string &path, File *out);
  // Adopts an open descriptor (moved above 2 if needed).
  static Status Adopt(int fd, File *out);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

  // Reads exactly n bytes at offset; *got tells how many came before end of
  // file (the rest of buf is zeroed).
  Status ReadAt(uint64_t offset, void *buf, size_t n, size_t *got) const;
  // Writes all n bytes at offset.
  Status WriteAt(uint64_t offset, const void *buf, size_t n);
  Status Size(uint64_t *size) const;
  // ftruncate(2); a size past the file-size limit is refused.
  Status Truncate(uint64_t size);
  // Makes [offset, offset+length) backed by disk blocks, so that a later
  // store into a mapping of it cannot fault for want of space.
  Status Allocate(uint64_t offset, uint64_t length);
  Status SyncData();
  Status Sync();

 private:
  // Ok unless a call that makes the file reach `end` bytes would pass the
  // file-size limit: a write whose end passes it, or (grows_only) an
  // ftruncate or fallocate that also grows the file, which alone the
  // kernel refuses.
  Status CheckSizeLimit(uint64_t end, bool grows_only) const;

  int fd_ = -1;
  // Bytes the file is known to hold (by this File's own calls and Size),
  // and the file-size limit at the last look (UINT64_MAX: none; 0: not
  // looked at yet).
  mutable uint64_t known_size_ = 0;
  mutable uint64_t limit_seen_ = 0;
};

}  // namespace kesh

#endif  // KESH_COMMON_FILE_H
