// Running a workload with one fault armed, for the fault tables: in a child
// process of the test (library workloads), or as a program of the build with
// the seam preloaded. Either way the parent learns how far the workload got
// and how it ended, and checks the files afterwards itself: it is the fresh
// process that reopens them.
#ifndef KESH_TESTS_FAULTS_SEAM_FAULT_RUN_H
#define KESH_TESTS_FAULTS_SEAM_FAULT_RUN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/seam/fs_faults.h"

namespace kesh_test::faults {

// For the names of parameterized tests: the class's name.
inline void PrintTo(Call call, std::ostream *out) { *out << CallName(call); }

// What one step of a workload reported when it ended.
struct StepReport {
  uint32_t step = 0;
  int32_t rc = 0;         // the call's answer
  int32_t error = 0;      // kesh_errno or errno, as the step chose
  uint8_t injected = 0;   // a fault was injected while the step ran
};

// In the child: each step says when it begins and how it ended.
class StepLog {
 public:
  explicit StepLog(int fd) : fd_(fd) {}
  void Begin(uint32_t step);
  void End(uint32_t step, int rc, int error);

 private:
  int fd_;
  uint64_t injected_before_ = 0;
};

struct ChildOutcome {
  std::vector<StepReport> done;       // the steps that ended, in order
  std::optional<uint32_t> in_flight;  // begun and not ended
  bool killed = false;                // by SIGKILL: a stop
  bool finished = false;              // the body returned
  std::string trouble;                // any other end, for the message
  uint64_t counts[kCallClasses] = {};
};

// Forks a child that watches dir, arms *fault (unless null), runs body and
// ends; the parent collects the reports. A child that runs for more than two
// minutes is ended by SIGALRM (trouble says so).
ChildOutcome RunInChild(const std::string &dir, const Fault *fault,
                        const std::function<void(StepLog &)> &body);

struct ProgramOutcome {
  bool killed = false;  // by SIGKILL: a stop
  bool exited = false;
  int status = -1;      // the exit status, when exited
  int signal = 0;       // the signal that ended it otherwise
  std::string out, err;
  bool reported = false;  // the seam wrote its report
  uint64_t counts[kCallClasses] = {};
  uint64_t injected = 0;
};

// Runs the program NAME of the build directory with args, standard input
// from stdin_path ("" for /dev/null), the seam preloaded, watching dir and
// armed with *fault (unless null). scratch is a directory outside dir for
// the output and the seam's report.
ProgramOutcome RunProgram(const std::string &name, const std::vector<std::string> &args,
                          const std::string &stdin_path, const std::string &dir,
                          const Fault *fault, const std::string &scratch);

// One way of failing every call of a class.
struct Plan {
  Call call;
  Action action;
  int error = EIO;
  bool sticky = false;
};
// Whether the plan's fault must make the call around it fail: a transient
// one (EINTR, a short write) may be retried and succeed.
bool IsHard(const Plan &plan);

// For every plan, tries each N from 1 to the number of calls of its class
// that counts (a run with no fault) found; returns the number of runs.
int Sweep(const std::vector<Plan> &plans, const uint64_t counts[kCallClasses],
          const std::function<void(const Fault &)> &try_one);

// Whether the long sweeps were asked for (KESH_FAULT_LONG set, as `make
// torture` does): larger workloads and more seeds.
bool LongSweep();

// The counts of a run, for a message: "write 3, flush 12, ...".
std::string CountsText(const uint64_t counts[kCallClasses]);

// What a table found: the calls its workload makes, the runs it tried, and
// one line for each run that went wrong.
struct TableResult {
  uint64_t counts[kCallClasses] = {};
  int runs = 0, stops = 0;
  std::vector<std::string> wrong;
  void Wrong(const Fault &f, const std::string &what) { wrong.push_back(FaultText(f) + ": " + what); }
};
// Prints the figures of a table (for docs/reliability.md) and fails the
// test with the first lines of what went wrong, if anything did.
void ReportTable(const std::string &name, const TableResult &result);

// The names in dir other than those in keep: what a failed run left behind.
std::vector<std::string> StrayNames(const std::string &dir, const std::vector<std::string> &keep);

}  // namespace kesh_test::faults

#endif  // KESH_TESTS_FAULTS_SEAM_FAULT_RUN_H
