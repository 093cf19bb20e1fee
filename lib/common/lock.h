// Whole-file locks that belong to the open file description (flock), so
// that two handles in one process conflict as two processes do, and closing
// some other descriptor of the same file drops nothing.
//
// Rule: one writer (exclusive) or any number of readers (shared). A
// conflicting request fails at once with KESH_ERR_LOCKED; nobody waits.
// Locks on network filesystems are not reliable (docs/promises.md).
#ifndef KESH_COMMON_LOCK_H
#define KESH_COMMON_LOCK_H

#include "common/status.h"

namespace kesh {

enum class LockKind { kShared, kExclusive };

Status LockFile(int fd, LockKind kind);
void UnlockFile(int fd);

}  // namespace kesh

#endif  // KESH_COMMON_LOCK_H
