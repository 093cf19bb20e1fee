#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "messages.h"

namespace keshtool {

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

Progress::Progress(const char *what) : what_(what), start_(Now()), tty_(isatty(2) == 1) {}

void Progress::Show(uint64_t records, uint64_t bytes) {
  double now = Now();
  if (now - start_ < 1.0 || now - last_ < 0.25) return;
  last_ = now;
  if (bytes != 0)
    std::fprintf(stderr, "\r%s: %s: %llu records, %llu MiB read\033[K", ProgramName(), what_,
                 static_cast<unsigned long long>(records),
                 static_cast<unsigned long long>(bytes >> 20));
  else
    std::fprintf(stderr, "\r%s: %s: %llu records\033[K", ProgramName(), what_,
                 static_cast<unsigned long long>(records));
  shown_ = true;
}

void Progress::ShowSeconds() {
  double now = Now();
  if (!tty_ || now - start_ < 1.0) return;
  std::fprintf(stderr, "\r%s: %s: %.0f s\033[K", ProgramName(), what_, now - start_);
  shown_ = true;
}

void Progress::Finish() {
  if (shown_) std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace keshtool
