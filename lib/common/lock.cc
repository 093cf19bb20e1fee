/*
 * Takes and releases advisory locks, turning a conflict into KESH_ERR_LOCKED and any other failure
 * into the Status of its errno. The byte functions build their requests with ByteLock, and
 * LockByteWaiting repeats LockByte between naps measured with NowUs. No state is kept here: the
 * kernel holds the locks for the open file description behind fd.
 */
#include "common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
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

namespace {

struct flock ByteLock(uint64_t byte, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for open file description locks
  return fl;
}

uint64_t NowUs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

Status LockByte(int fd, uint64_t byte, LockKind kind) {
  struct flock fl = ByteLock(byte, kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Status::Ok();
  if (errno == EAGAIN || errno == EACCES) return Status(KESH_ERR_LOCKED, errno);
  return Status::FromErrno(errno);
}

Status LockByteWaiting(int fd, uint64_t byte, LockKind kind, int wait_ms) {
  const uint64_t start = NowUs();
  // For a negative wait_ms the 0 is never used: both readers of limit_us test wait_ms >= 0 first.
  const uint64_t limit_us = wait_ms < 0 ? 0 : static_cast<uint64_t>(wait_ms) * 1000;
  uint64_t pause_us = 1000;
  for (;;) {
    Status st = LockByte(fd, byte, kind);
    if (st.code() != KESH_ERR_LOCKED) return st;
    const uint64_t waited = NowUs() - start;
    if (wait_ms >= 0 && waited >= limit_us) return st;
    uint64_t nap = pause_us;
    // Cuts the last nap to the time left, and one more try follows it: with wait_ms 10 the naps
    // are 1, 2, 4 and then about 3 ms instead of 8.
    if (wait_ms >= 0) nap = std::min(nap, limit_us - waited);
    struct timespec ts {static_cast<time_t>(nap / 1000000), static_cast<long>(nap % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
    pause_us = std::min<uint64_t>(pause_us * 2, 50000);
  }
}

void UnlockByte(int fd, uint64_t byte) {
  struct flock fl = ByteLock(byte, F_UNLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

bool ByteHeldByOthers(int fd, uint64_t byte) {
  // Asks as a writer, since an exclusive request conflicts with shared and exclusive locks alike.
  // F_OFD_GETLK takes no lock: it overwrites fl with a conflicting one, or sets l_type to F_UNLCK
  // when there is none.
  struct flock fl = ByteLock(byte, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

}  // namespace kesh
