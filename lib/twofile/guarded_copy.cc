#include "twofile/guarded_copy.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kesh::twofile {

namespace {

// The copy in progress on this thread: where to return to and the source
// range, so that only a fault inside that range is taken for ours. The
// initial-exec model keeps the handler's access to them a plain load (no
// call that might allocate inside a signal handler).
struct ActiveCopy {
  sigjmp_buf back;
  const char *begin;
  const char *end;
};
__attribute__((tls_model("initial-exec"))) thread_local ActiveCopy *volatile active = nullptr;

struct sigaction previous;

void OnBusError(int sig, siginfo_t *info, void *context) {
  ActiveCopy *copy = active;
  const char *at = static_cast<const char *>(info->si_addr);
  if (copy != nullptr && at >= copy->begin && at < copy->end) {
    active = nullptr;
    // SA_NODEFER left SIGBUS unblocked, so the saved mask needs no restore.
    siglongjmp(copy->back, 1);
  }
  // Not ours: behave as if we had never been here.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // Returning re-runs the faulting access, which now meets the default
    // action: the process dies of SIGBUS as it would have.
    ::sigaction(SIGBUS, &previous, nullptr);
    return;
  }
  previous.sa_handler(sig);
}

bool Install() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
  return true;
}

// Installs the handler once per process; after that, one load of the guard.
void EnsureInstalled() {
  static const bool installed = Install();
  (void)installed;
}

}  // namespace

bool GuardedCopy(void *dst, const void *src, size_t n) {
  EnsureInstalled();
  ActiveCopy copy;
  copy.begin = static_cast<const char *>(src);
  copy.end = copy.begin + n;
  // No signal mask saved: that would cost a system call per copy.
  if (sigsetjmp(copy.back, 0) != 0) return false;
  active = &copy;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = nullptr;
  return true;
}

bool GuardedRun(const void *begin, size_t n, void (*fn)(void *), void *arg) {
  EnsureInstalled();
  ActiveCopy run;
  run.begin = static_cast<const char *>(begin);
  run.end = run.begin + n;
  if (sigsetjmp(run.back, 0) != 0) return false;
  active = &run;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = nullptr;
  return true;
}

}  // namespace kesh::twofile
