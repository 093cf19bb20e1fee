// File locks.
//
// Whole-file locks (LockFile: flock) belong to the open file description,
// so that two handles in one process conflict as two processes do, and
// closing some other descriptor of the same file drops nothing. The
// two-file form uses them: one writer (exclusive) or any number of readers
// (shared), and a conflicting request fails at once with KESH_ERR_LOCKED.
//
// Byte locks (LockByte and its kin: open file description locks of
// fcntl, F_OFD_SETLK) belong to the open file description too, and lock
// one byte of the file each, so that one file carries several independent
// locks. A native file uses byte 0 for its writer (exclusive), byte 1 for
// the presence of readers (shared) and byte 2 for a copy in progress
// (docs/concurrency.md). The byte need not exist in the file.
//
// Locks on network filesystems are not reliable (docs/promises.md).
#ifndef KESH_COMMON_LOCK_H
#define KESH_COMMON_LOCK_H

#include <cstdint>

#include "common/status.h"

namespace kesh {

enum class LockKind { kShared, kExclusive };

Status LockFile(int fd, LockKind kind);
void UnlockFile(int fd);

// Takes a lock on byte `byte` of fd at once: KESH_ERR_LOCKED when another
// open file description holds a conflicting one.
Status LockByte(int fd, uint64_t byte, LockKind kind);
// The same, polled until it succeeds or wait_ms milliseconds have passed
// (-1: for ever); KESH_ERR_LOCKED after that. The poll starts at 1 ms and
// grows to 50 ms, so a long wait costs few system calls and the lock is
// taken within 50 ms of its release.
Status LockByteWaiting(int fd, uint64_t byte, LockKind kind, int wait_ms);
void UnlockByte(int fd, uint64_t byte);
// Whether another open file description holds any lock on `byte` that
// would conflict with an exclusive one (a living writer, a reader, a copy).
// A failure to ask counts as held: the caller then assumes somebody is
// there.
bool ByteHeldByOthers(int fd, uint64_t byte);

}  // namespace kesh

#endif  // KESH_COMMON_LOCK_H
