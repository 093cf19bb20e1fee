/*
 * Forks children that run a function under an alarm and turns their wait status into a ChildEnd.
 * Start records each pid in running_; Wait and Ended remove it once the child is reaped, and the
 * destructor kills and reaps those left.
 */
#include "support/sharing_children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kesh_test::sharing {

std::string ChildEnd::Describe() const {
  if (exited) return "exited with status " + std::to_string(status);
  if (signal == SIGALRM) return "hung (ended by its alarm after " + std::to_string(kChildSeconds) + " s)";
  return "died of signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
}

namespace {

ChildEnd FromStatus(int status) {
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    // Only the low eight bits of the body's answer arrive: 256 would read as 0 and pass for
    // success.
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace

Children::~Children() {
  for (pid_t pid : running_) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
}

pid_t Children::Start(const std::function<int()> &body, unsigned seconds) {
  std::fflush(nullptr);  // or the child's exit would write the parent's buffers again
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::alarm(seconds);
    // _exit skips the exit handlers and static destructors that the child inherited from the
    // parent.
    _exit(body());
  }
  running_.push_back(pid);
  return pid;
}

void Children::Forget(pid_t pid) { running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end()); }

ChildEnd Children::Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A reaped pid may be reused by the system, so it must leave running_ before the destructor
  // could send it SIGKILL.
  Forget(pid);
  return FromStatus(status);
}

bool Children::Ended(pid_t pid, ChildEnd *end) {
  int status = 0;
  // WNOHANG makes waitpid answer 0 while the child still runs; *end is then left untouched.
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  Forget(pid);
  *end = FromStatus(status);
  return true;
}

void Children::Signal(pid_t pid, int signal) { ::kill(pid, signal); }

bool WaitFor(const std::function<bool()> &cond, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so it is asked at least once even when seconds is 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kesh_test::sharing
