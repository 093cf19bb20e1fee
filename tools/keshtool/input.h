// Standard input read in large blocks, a byte at a time, by the readers of
// a dump and of tab-separated text.
#ifndef KESH_TOOLS_KESHTOOL_INPUT_H
#define KESH_TOOLS_KESHTOOL_INPUT_H

#include <cstddef>
#include <cstdint>

namespace keshtool {

class Input {
 public:
  // Notes how many bytes are to come when standard input is a regular file
  // (from its read offset to its end), for a progress line's percentage.
  Input();

  // A byte, or -1 at the end (or after a read error, which failed() then
  // tells).
  int Get() {
    if (at_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[at_++]);
  }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // Bytes handed out by Get so far.
  uint64_t consumed() const { return total_ - (end_ - at_); }
  // Bytes standard input held when it was opened, if it is a regular file;
  // 0 when that is not known (a pipe, a terminal).
  uint64_t expected() const { return expected_; }

 private:
  bool Fill();

  char buf_[1 << 16];
  size_t at_ = 0, end_ = 0;
  uint64_t total_ = 0;
  uint64_t expected_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_INPUT_H
