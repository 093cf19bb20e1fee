/*
 * Fills the buffer that Get empties, from descriptor 0, and makes the end or an errno final, so
 * later calls read nothing.
 */
#include "input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keshtool {

Input::Input() {
  struct stat st;
  if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // At offset 40 of a 100-byte file 60 bytes are expected; at 100, expected_ stays 0.
  off_t at = ::lseek(0, 0, SEEK_CUR);
  if (at >= 0 && at < st.st_size) expected_ = static_cast<uint64_t>(st.st_size - at);
}

bool Input::Fill() {
  if (error_ != 0 || eof_) return false;
  ssize_t n;
  do {
    n = ::read(0, buf_, sizeof buf_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) error_ = errno;
    eof_ = true;
    return false;
  }
  at_ = 0;
  end_ = static_cast<size_t>(n);
  total_ += static_cast<uint64_t>(n);
  return true;
}

}  // namespace keshtool
