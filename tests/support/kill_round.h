// One round of a kill torture: a child process makes changes and reports
// each on a pipe before it starts and after it returned; the parent reads
// the reports for a while, then kills the child with SIGKILL at that
// moment, wherever it is.
#ifndef KESH_TESTS_SUPPORT_KILL_ROUND_H
#define KESH_TESTS_SUPPORT_KILL_ROUND_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kesh_test {

// A change as the child reports it: first with acked 0 (about to start),
// then with acked 1 once the call returned.
struct ChangeReport {
  uint8_t acked;
  uint8_t op;
  uint8_t result;  // for acks: 1 if the store or delete had an effect
  uint8_t pad;
  uint32_t key;
  uint32_t seq;
  // Nanoseconds of CLOCK_MONOTONIC just before the call, and (for acks)
  // just after it returned: when readers beside the child may have seen
  // it. 0 when the child does not say.
  uint64_t begin_ns;
  uint64_t end_ns;
};

// In the child: sends a report; ends the child (status 4) when the pipe is
// gone.
void SendReport(int fd, const ChangeReport &report);

// Forks a child that runs child(fd) and never returns; the parent reads
// its reports for `run`, passes each acknowledged change to on_ack in
// order, kills the child, and reads what it had sent before it died.
// *in_flight is then the change started and not acknowledged, if any.
// Fails the test (fatally: wrap the call in ASSERT_NO_FATAL_FAILURE) when
// the child ended by itself.
void RunUntilKilled(const std::function<void(int fd)> &child, std::chrono::microseconds run,
                    const std::function<void(const ChangeReport &)> &on_ack,
                    std::optional<ChangeReport> *in_flight);

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_KILL_ROUND_H
