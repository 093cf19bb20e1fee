// Progress of a long command, on standard error: shown only when that is a
// terminal and the work has run for a second, then at most four times a
// second, as one line rewritten in place:
//
//   PROGRAM: WHAT: N records, P%              (Tick, with a known total)
//   PROGRAM: WHAT: N records, M of T MiB read, P%   (TickRead; KiB below 10 MiB)
//   PROGRAM: WHAT: S s                        (ShowSeconds)
//
// The percentage is shown where the total is known, and never reaches 100
// before the work does.
#ifndef KESH_TOOLS_KESHTOOL_PROGRESS_H
#define KESH_TOOLS_KESHTOOL_PROGRESS_H

#include <cstdint>
#include <functional>

namespace keshtool {

class Progress {
 public:
  explicit Progress(const char *what);
  ~Progress() { Finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Callers call these as often as they like; they read the clock every
  // 1024th call. Tick: records done, and how far the work is, done of
  // total in any unit (total 0: not known). TickRead: records stored from
  // input of which bytes were read, of bytes_total (0: not known).
  void Tick(uint64_t records, uint64_t done = 0, uint64_t total = 0) {
    if (!tty_ || (++calls_ & 1023) != 0) return;
    Show(records, done, total, false);
  }
  void TickRead(uint64_t records, uint64_t bytes, uint64_t bytes_total) {
    if (!tty_ || (++calls_ & 1023) != 0) return;
    Show(records, bytes, bytes_total, true);
  }
  // For callers called seldom (a library's progress callback, a timer):
  // Tick without the call count, reading the clock every time.
  void Count(uint64_t records, uint64_t done, uint64_t total) {
    if (tty_) Show(records, done, total, false);
  }
  // For work that counts nothing: the seconds it has taken.
  void ShowSeconds();
  // Clears the progress line, so that what follows starts on a clean one.
  void Finish();

 private:
  void Show(uint64_t records, uint64_t done, uint64_t total, bool bytes);
  // True when a line is due now (a second after the start, a quarter of a
  // second after the last).
  bool Due();

  const char *what_;
  double start_;  // seconds on the monotonic clock
  double last_ = 0;
  bool tty_;
  bool shown_ = false;
  uint64_t calls_ = 0;
};

// Runs work (one long call, such as a compaction in the library) on a
// thread of its own while this one calls show(progress) four times a
// second, under the name what; show may read what work makes known as it
// goes (atomics). RunShowingTime shows the seconds taken.
void RunShowing(const char *what, const std::function<void()> &work,
                const std::function<void(Progress &)> &show);
void RunShowingTime(const char *what, const std::function<void()> &work);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_PROGRESS_H
