/*
 * Forks a child that reports its changes through a pipe, kills it after a set time and sorts its
 * reports into acknowledged changes and at most one in flight.
 */
#include "support/kill_round.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kesh_test {

void SendReport(int fd, const ChangeReport &report) {
  // A report is far smaller than PIPE_BUF, so the pipe takes it whole and a kill cannot leave half
  // of one.
  if (::write(fd, &report, sizeof report) != sizeof report) _exit(4);
}

void RunUntilKilled(const std::function<void(int fd)> &child, std::chrono::microseconds run,
                    const std::function<void(const ChangeReport &)> &on_ack,
                    std::optional<ChangeReport> *in_flight) {
  in_flight->reset();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    _exit(6);  // child() does not return
  }
  ::close(fds[1]);
  auto drain = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      ChangeReport m;
      // At end of file read gives 0, which ends the loop once the child is gone.
      if (::read(fds[0], &m, sizeof m) != sizeof m) break;
      if (!m.acked) {
        *in_flight = m;
        continue;
      }
      in_flight->reset();
      on_ack(m);
      // After an acknowledgement, take only what is already waiting, then return to the deadline
      // check.
      timeout_ms = 0;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + run;
  while (std::chrono::steady_clock::now() < deadline) drain(1);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  // The pipe keeps what the child wrote before it died. A last report with acked 0 stays in
  // *in_flight.
  drain(0);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
}

}  // namespace kesh_test
