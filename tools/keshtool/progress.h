// Progress of a long command, on standard error: shown only when that is a
// terminal and the work has run for a second, then at most four times a
// second, as one line rewritten in place ("PROGRAM: WHAT: N records").
#ifndef KESH_TOOLS_KESHTOOL_PROGRESS_H
#define KESH_TOOLS_KESHTOOL_PROGRESS_H

#include <cstdint>

namespace keshtool {

class Progress {
 public:
  explicit Progress(const char *what);
  ~Progress() { Finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Callers call Tick as often as they like; it reads the clock every
  // 1024th call. bytes (of input read) is shown when not 0.
  void Tick(uint64_t records, uint64_t bytes = 0) {
    if (!tty_ || (++calls_ & 1023) != 0) return;
    Show(records, bytes);
  }
  void Show(uint64_t records, uint64_t bytes);
  // For work that counts nothing: the seconds it has taken.
  void ShowSeconds();
  // Clears the progress line, so that what follows starts on a clean one.
  void Finish();

 private:
  const char *what_;
  double start_;  // seconds on the monotonic clock
  double last_ = 0;
  bool tty_;
  bool shown_ = false;
  uint64_t calls_ = 0;
};

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_PROGRESS_H
