/*
 * Hands buffered bytes to stdio and keeps the first error; after one, Write only empties the
 * buffer.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>

namespace keshtool {

void Output::Write() {
  if (error_ == 0 && !buf_.empty()) {
    // A failing call may leave errno alone; cleared first, it cannot pass on an older error, and
    // EIO keeps error_ nonzero.
    errno = 0;
    if (std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size() || std::ferror(stdout))
      error_ = errno != 0 ? errno : EIO;
  }
  buf_.clear();
}

bool Output::Flush() {
  Write();
  if (error_ == 0) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) error_ = errno != 0 ? errno : EIO;
  }
  return error_ == 0;
}

void WriteBytes(Output *out, std::string_view bytes) {
  constexpr size_t kPart = 1 << 16;
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, kPart);
    out->text().append(part);
    out->Flow();
    bytes.remove_prefix(part.size());
  }
}

}  // namespace keshtool
