// Child processes for the tests of readers beside a writer: each runs a body
// and exits with its result, under an alarm, so that a child that waits or
// spins forever ends (by SIGALRM) instead of hanging the test; a child still
// running when the test ends is killed and reaped.
#ifndef KESH_TESTS_SUPPORT_SHARING_CHILDREN_H
#define KESH_TESTS_SUPPORT_SHARING_CHILDREN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kesh_test::sharing {

// Generous: under the sanitizers a busy child on a shared machine is slow.
constexpr unsigned kChildSeconds = 120;

// How a child ended.
struct ChildEnd {
  bool exited = false;
  int status = 0;  // when exited
  int signal = 0;  // otherwise
  bool ok() const { return exited && status == 0; }
  // "exited with status 3", "died of signal 11 (Segmentation fault)", "hung
  // (ended by its alarm)".
  std::string Describe() const;
};

class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children &) = delete;
  Children &operator=(const Children &) = delete;

  // Forks a child that runs body and exits with its answer.
  pid_t Start(const std::function<int()> &body, unsigned seconds = kChildSeconds);
  // Waits for the child to end.
  ChildEnd Wait(pid_t pid);
  // True (with *end) once the child has ended; false while it runs.
  bool Ended(pid_t pid, ChildEnd *end);
  void Signal(pid_t pid, int signal);

 private:
  void Forget(pid_t pid);
  std::vector<pid_t> running_;
};

// Polls cond every millisecond until it holds (true) or `seconds` pass.
bool WaitFor(const std::function<bool()> &cond, double seconds);

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_CHILDREN_H
