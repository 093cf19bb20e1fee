// A test-only seam over the file-system calls of a process. It is never part
// of the library: a test program links it (the functions below then stand in
// front of the C library's for every call the process makes), and a program
// of the build gets it through LD_PRELOAD (the same code as a shared object).
//
// Only calls on files at or under a watched directory are seen; each is
// counted by its class, and one of them, the Nth of its class since Watch,
// can be armed to fail with a chosen errno, to write half its bytes, or to
// stop the process there as by SIGKILL (before the call is made). Everything
// else passes straight through to the next definition in the chain (the C
// library, or the sanitizer runtime's interceptor in front of it).
//
// A process that has the seam can also be driven by its environment, which
// is how a program started with LD_PRELOAD is told what to do:
//   KESH_FAULT_DIR     the directory to watch (nothing is counted without it)
//   KESH_FAULT         a fault in the text form of ParseFault
//   KESH_FAULT_REPORT  a file that gets the counts and the number of faults
//                      injected when the process exits, or just before a stop
//   KESH_FAULT_NO_FLUSH  set: flushes that pass are not made (SkipFlushes)
#ifndef KESH_TESTS_FAULTS_SEAM_FS_FAULTS_H
#define KESH_TESTS_FAULTS_SEAM_FS_FAULTS_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesh_test::faults {

// The classes of calls, each counted on its own.
enum class Call : int {
  kWrite,     // write, pwrite
  kFlush,     // fsync, fdatasync of a file; msync of a shared mapping of one
  kDirFlush,  // fsync, fdatasync of a directory
  kTruncate,  // ftruncate, truncate
  kGrow,      // posix_fallocate, fallocate
  kRename,    // rename, renameat, renameat2, link, linkat: a name given
  kRemove,    // unlink, unlinkat: a name taken away
  kOpen,      // open, openat (and their 64 forms), mkstemp and its kin
  kDirOpen,   // an open of a directory (O_DIRECTORY), as before its flush
};
constexpr int kCallClasses = 9;
const char *CallName(Call call);
bool ParseCall(std::string_view text, Call *out);

enum class Action : int {
  kFail,        // the call does nothing and fails with `error`
  kShortWrite,  // a write writes half its bytes (at least one) and says so;
                // a write of one byte fails with EINTR instead. Other
                // classes fail with EINTR.
  kStop,        // the process dies before the call is made, by SIGKILL
};

struct Fault {
  Call call = Call::kWrite;
  uint64_t nth = 1;  // 1: the first call of the class since Watch
  Action action = Action::kFail;
  int error = EIO;      // for kFail
  bool sticky = false;  // kFail: every later call of the class fails too
                        // (a full or dead disk stays so)
};

// Text form, as in KESH_FAULT: CLASS:N:fail:ERRNO[:sticky], CLASS:N:short,
// CLASS:N:stop; CLASS is a CallName, ERRNO a name such as EIO or ENOSPC.
bool ParseFault(std::string_view text, Fault *out);
std::string FaultText(const Fault &fault);

// Counts the calls on files at or under dir from now on (the path is
// resolved first; the counts start at zero).
void Watch(const std::string &dir);
void Unwatch();
// At most one fault is armed; Arm replaces it, Disarm removes it.
void Arm(const Fault &fault);
void Disarm();

// Calls of the class seen since Watch, and faults injected since Arm.
uint64_t Count(Call call);
uint64_t Injected();

// Flushes of watched files that pass are counted but not made, and answer
// success: what a flush makes durable matters only across a power cut,
// which a failed or stopped call is not, and a workload that flushes after
// every change then runs at the speed of memory. (The flush observer is
// still called.)
void SkipFlushes(bool skip);

// Growth of watched files that passes answers EOPNOTSUPP instead of being
// made, as on a file system that cannot reserve blocks: a caller then has to
// write its zeros itself. (KESH_FAULT_NO_ALLOCATE set does the same.)
void RefuseAllocation(bool refuse);

// Called after every flush of a watched file that succeeded, with a
// descriptor of the file and the range it made durable (length 0: the whole
// file). An msync names no descriptor: the range is the mapping's, in file
// offsets, and the descriptor is one this process holds on the same file
// (-1 if none). Null stops the calls.
using FlushObserver = void (*)(int fd, uint64_t offset, uint64_t length);
void SetFlushObserver(FlushObserver observer);

// The file of the object that the seam forwards `function` to: the C
// library, or a sanitizer runtime that chains to it.
std::string NextInChain(const char *function);

}  // namespace kesh_test::faults

#endif  // KESH_TESTS_FAULTS_SEAM_FS_FAULTS_H
