// GuardedCopy, GuardedRun: read from a read-only mapping of a file that
// another process might truncate under us.
//
// The lock keeps well-behaved processes from changing the files while the
// handle is open, but programs that take no lock may still cut NAME.pag
// short. Touching a mapped page past the new end raises SIGBUS, which would
// kill the process without a word. Every read of a mapping goes through
// these instead: a SIGBUS raised by their own reads ends them and they
// answer false, which the caller reports as damage.
//
// The first call installs a SIGBUS handler for the process (SA_SIGINFO |
// SA_NODEFER). A signal that this thread's copy did not cause goes to the
// handler that was there before, or, if that was the default, kills the
// process as it would have without us. A handler that the program installs
// later replaces ours; a truncation then reaches that handler.
#ifndef KESH_TWOFILE_GUARDED_COPY_H
#define KESH_TWOFILE_GUARDED_COPY_H

#include <cstddef>

namespace kesh::twofile {

// memcpy(dst, src, n), where [src, src + n) lies in a file mapping. False
// when the file no longer backs those bytes; dst then holds garbage.
bool GuardedCopy(void *dst, const void *src, size_t n);

// Runs fn(arg), which reads only inside the mapping range [begin, begin +
// n). False when a read there found the file gone; fn then stopped part way.
// fn must own nothing that needs a destructor: a fault leaves it by a jump.
bool GuardedRun(const void *begin, size_t n, void (*fn)(void *), void *arg);

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_GUARDED_COPY_H
