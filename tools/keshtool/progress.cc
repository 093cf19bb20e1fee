/*
 * Draws the one-line progress display on standard error. Show and ShowSeconds ask Due whether a
 * line may be drawn and set shown_, which tells Finish that there is a line to clear. RunShowing
 * puts the work on a second thread and keeps the drawing on the calling one.
 */
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "messages.h"

namespace keshtool {

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ", P%" of done out of total, rounded down so that 100 means finished;
// empty when the total is not known.
std::string Percent(uint64_t done, uint64_t total) {
  if (total == 0) return "";
  if (done > total) done = total;
  // The cast cuts the fraction off: 999 of 1000 is 99.9 and shows as 99.
  return ", " + std::to_string(static_cast<unsigned>(static_cast<double>(done) * 100.0 /
                                                     static_cast<double>(total))) + "%";
}

}  // namespace

Progress::Progress(const char *what) : what_(what), start_(Now()), tty_(isatty(2) == 1) {}

bool Progress::Due() {
  double now = Now();
  // last_ starts at 0, so the first line waits only for the full second. A true answer uses up the
  // quarter second, so ask only when about to draw.
  if (now - start_ < 1.0 || now - last_ < 0.25) return false;
  last_ = now;
  return true;
}

void Progress::Show(uint64_t records, uint64_t done, uint64_t total, bool bytes) {
  if (!Due()) return;
  std::string line = std::to_string(records) + " records";
  if (bytes) {
    // In KiB up to 10 MiB, so that a small input does not read "0 of 0".
    const uint64_t scale = (total != 0 ? total : done) < (uint64_t{10} << 20) ? 10 : 20;
    line += ", " + std::to_string(done >> scale);
    if (total != 0) line += " of " + std::to_string(total >> scale);
    line += scale == 10 ? " KiB read" : " MiB read";
  }
  line += Percent(done, total);
  // The escape erases to the end of the line, so a shorter text leaves nothing of a longer one
  // before it.
  std::fprintf(stderr, "\r%s: %s: %s\033[K", ProgramName(), what_, line.c_str());
  shown_ = true;
}

void Progress::ShowSeconds() {
  if (!tty_ || !Due()) return;
  std::fprintf(stderr, "\r%s: %s: %.0f s\033[K", ProgramName(), what_, Now() - start_);
  shown_ = true;
}

void Progress::Finish() {
  if (shown_) std::fputs("\r\033[K", stderr);
  shown_ = false;
}

void RunShowingTime(const char *what, const std::function<void()> &work) {
  RunShowing(what, work, [](Progress &p) { p.ShowSeconds(); });
}

void RunShowing(const char *what, const std::function<void()> &work,
                const std::function<void(Progress &)> &show) {
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread worker([&] {
    work();
    // done is set under the mutex, so the change cannot fall between the waiter's test and its
    // sleep and be missed.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  });
  {
    Progress progress(what);
    std::unique_lock<std::mutex> lock(mu);
    // wait_for gives false on a timeout with done still unset, which is when show runs; finished
    // work ends the wait at once.
    while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }))
      show(progress);
  }
  worker.join();
}

}  // namespace keshtool
