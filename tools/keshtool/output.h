// Standard output through one large buffer, for the commands that stream
// records (dump, export, list). A write that standard output refuses (a
// full disk, a closed pipe while SIGPIPE is ignored) is remembered, and
// later bytes are dropped: the caller stops its walk at failed() rather
// than reading the rest of a database for nothing.
#ifndef KESH_TOOLS_KESHTOOL_OUTPUT_H
#define KESH_TOOLS_KESHTOOL_OUTPUT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace keshtool {

class Output {
 public:
  Output() { buf_.reserve(kFlushAt + 64); }

  // Callers append to text() and then call Flow, which writes the buffer
  // out once it holds kFlushAt bytes.
  std::string &text() { return buf_; }
  void Flow() {
    if (buf_.size() >= kFlushAt) Write();
  }
  // Everything buffered, then stdio's own buffer, out to standard output.
  // False when any write of this Output failed; error() is its errno.
  bool Flush();
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  void Write();

  std::string buf_;
  int error_ = 0;
};

// bytes as they are into out, in parts, so that a large content never sits
// whole in the buffer.
void WriteBytes(Output *out, std::string_view bytes);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_OUTPUT_H
