/*
 * Runs a workload with one fault armed and gathers how it went, in one of two ways. RunInChild
 * forks, and the child sends fixed-size messages up a pipe, from which the parent rebuilds the
 * steps done, the step in flight and the call counts. RunProgram execs a program with the seam
 * preloaded and set up through the environment, then reads its output and the seam's report from
 * files in scratch. Sweep turns the counts of a run without a fault into one faulted run per call,
 * so that run has to come first. ReportTable prints the collected result and fails the test if a
 * run went wrong.
 */
#include "faults/seam/fault_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kesh_test::faults {

namespace {

// One message on the pipe from the child; smaller than PIPE_BUF, so each
// write arrives whole.
struct Message {
  // kBegin fills only report.step, kEnd the whole report, and kCounts only counts; the rest stays
  // zero.
  enum Kind : uint32_t { kBegin, kEnd, kCounts } kind;
  StepReport report;
  uint64_t counts[kCallClasses];
};

// Straight to the kernel: a report is no call of the workload, and the
// seam need not look at it.
void Send(int fd, const Message &m) {
  if (::syscall(SYS_write, fd, &m, sizeof m) != sizeof m) _exit(4);  // the parent is gone
}

// A file that cannot be opened reads as empty, so a program that wrote no report simply yields no
// lines to parse.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The path is made absolute where realpath can do it; realpath allocates the result, which is
// freed here.
std::string BuildDir() {
  const char *dir = std::getenv("KESH_BUILD_DIR");
  char *full = ::realpath(dir ? dir : ".", nullptr);
  std::string out = full ? full : ".";
  std::free(full);
  return out;
}

// LD_PRELOAD for a program of this build. A sanitizer runtime must come
// first in a process, so in a sanitized build (the test program is one) it
// is named before the seam.
std::string PreloadList() {
  std::string list = KESH_FAULT_PRELOAD;
  Dl_info info;
  // Asked at run time: the symbol is found only when the runtime is loaded, and dladdr then names
  // the object that holds it.
  void *asan = ::dlsym(RTLD_DEFAULT, "__asan_init");
  if (asan != nullptr && ::dladdr(asan, &info) != 0 && info.dli_fname != nullptr)
    list = std::string(info.dli_fname) + ":" + list;
  return list;
}

}  // namespace

void StepLog::Begin(uint32_t step) {
  // The seam's count runs on over all steps, so the value at the start is kept for End to compare
  // with.
  injected_before_ = Injected();
  Message m{};
  m.kind = Message::kBegin;
  m.report.step = step;
  Send(fd_, m);
}

void StepLog::End(uint32_t step, int rc, int error) {
  Message m{};
  m.kind = Message::kEnd;
  m.report.step = step;
  m.report.rc = rc;
  m.report.error = error;
  // With 2 injected before the step and 3 after it, the step is marked; a fault of an earlier step
  // does not mark it.
  m.report.injected = Injected() != injected_before_;
  Send(fd_, m);
}

ChildOutcome RunInChild(const std::string &dir, const Fault *fault,
                        const std::function<void(StepLog &)> &body) {
  ChildOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.trouble = "pipe failed";
    return out;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    out.trouble = "fork failed";
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(120);
    // Watch zeroes the call counts the child inherited by the fork, so the fault's N counts from
    // the start of the body.
    Watch(dir);
    if (fault != nullptr) Arm(*fault);
    StepLog log(fds[1]);
    body(log);
    // Disarm keeps the counts, which are read just after it.
    Disarm();
    Message m{};
    m.kind = Message::kCounts;
    for (int c = 0; c < kCallClasses; ++c) m.counts[c] = Count(static_cast<Call>(c));
    Send(fds[1], m);
    // _exit runs no exit handlers and flushes no stdio buffers: those are copies of the parent's,
    // and would be printed twice.
    _exit(0);
  }
  ::close(fds[1]);
  Message m;
  ssize_t n;
  // The read answers 0 once the last write end is closed, which is why the parent has closed its
  // own. A child stopped within a step has sent kBegin without kEnd, so in_flight stays set.
  while ((n = ::read(fds[0], &m, sizeof m)) == sizeof m) {
    switch (m.kind) {
      case Message::kBegin: out.in_flight = m.report.step; break;
      case Message::kEnd:
        out.in_flight.reset();
        out.done.push_back(m.report);
        break;
      case Message::kCounts:
        out.finished = true;
        std::memcpy(out.counts, m.counts, sizeof out.counts);
        break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only SIGKILL counts as a stop. The alarm's SIGALRM, a crash, or an exit with status 0 before
  // the counts were sent all go to trouble.
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFSIGNALED(status) && !out.killed)
    out.trouble = "child ended by signal " + std::to_string(WTERMSIG(status));
  else if (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !out.finished))
    out.trouble = "child exited with status " + std::to_string(WEXITSTATUS(status));
  return out;
}

ProgramOutcome RunProgram(const std::string &name, const std::vector<std::string> &args,
                          const std::string &stdin_path, const std::string &dir,
                          const Fault *fault, const std::string &scratch) {
  ProgramOutcome out;
  const std::string program = BuildDir() + "/" + name;
  const std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
  // Removed before the run, so that a program which dies without reporting is not credited with
  // the report of the run before.
  const std::string report = scratch + "/report";
  ::unlink(report.c_str());
  pid_t pid = ::fork();
  if (pid < 0) return out;
  if (pid == 0) {
    int in = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setenv("LD_PRELOAD", PreloadList().c_str(), 1);
    ::setenv("KESH_FAULT_DIR", dir.c_str(), 1);
    ::setenv("KESH_FAULT_REPORT", report.c_str(), 1);
    // The environment is changed in the child only. Without a fault the variable is cleared, or
    // one set for the test itself would arm the run.
    if (fault != nullptr) ::setenv("KESH_FAULT", FaultText(*fault).c_str(), 1);
    else ::unsetenv("KESH_FAULT");
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(name.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // The alarm set next survives execv, so it limits the program's run as well.
    argv.push_back(nullptr);
    ::alarm(120);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.exited = WIFEXITED(status);
  if (out.exited) out.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  out.killed = out.signal == SIGKILL;
  out.out = ReadAll(out_path);
  out.err = ReadAll(err_path);
  // Lines look like "write 3", one for each class, and "injected 1" comes last; only that line
  // sets reported, so a report cut short before it does not count as one.
  std::istringstream lines(ReadAll(report));
  std::string word;
  uint64_t value;
  while (lines >> word >> value) {
    Call call;
    if (ParseCall(word, &call)) out.counts[static_cast<int>(call)] = value;
    if (word == "injected") {
      out.injected = value;
      out.reported = true;
    }
  }
  return out;
}

bool IsHard(const Plan &plan) {
  return plan.action == Action::kFail && plan.error != EINTR;
}

int Sweep(const std::vector<Plan> &plans, const uint64_t counts[kCallClasses],
          const std::function<void(const Fault &)> &try_one) {
  int runs = 0;
  for (const Plan &plan : plans) {
    // A count of 3 gives runs with N of 1, 2 and 3; a count of 0 gives none for that plan.
    for (uint64_t n = 1; n <= counts[static_cast<int>(plan.call)]; ++n) {
      Fault f;
      f.call = plan.call;
      f.nth = n;
      f.action = plan.action;
      f.error = plan.error;
      f.sticky = plan.sticky;
      try_one(f);
      ++runs;
    }
  }
  return runs;
}

bool LongSweep() { return std::getenv("KESH_FAULT_LONG") != nullptr; }

std::string CountsText(const uint64_t counts[kCallClasses]) {
  std::string text;
  for (int c = 0; c < kCallClasses; ++c) {
    if (!text.empty()) text += ", ";
    text += std::string(CallName(static_cast<Call>(c))) + " " + std::to_string(counts[c]);
  }
  return text;
}

void ReportTable(const std::string &name, const TableResult &result) {
  std::printf("%s: %d runs (%d stops); calls of the workload: %s; %zu went wrong\n", name.c_str(),
              result.runs, result.stops, CountsText(result.counts).c_str(), result.wrong.size());
  std::string first;
  // At most twelve lines are shown; the total is in the message.
  for (size_t i = 0; i < result.wrong.size() && i < 12; ++i) first += "\n  " + result.wrong[i];
  EXPECT_TRUE(result.wrong.empty()) << result.wrong.size() << " faulted runs went wrong; the first:" << first;
}

std::vector<std::string> StrayNames(const std::string &dir, const std::vector<std::string> &keep) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list and not an
  // exception.
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

}  // namespace kesh_test::faults
