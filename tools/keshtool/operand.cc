/*
 * Turns a key or content operand into bytes for a database call. ReadOperand either unescapes the
 * argument text or reads a descriptor to its end through ReadAll, then adds the NUL if asked;
 * WithoutNul takes that byte off again for messages. *status starts as kExitUnusable and is
 * changed only for another outcome, so an early return already carries its exit status.
 */
#include "operand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "format_limits.h"
#include "messages.h"
#include "text_format.h"

namespace keshtool {

namespace {

const char *Name(Part part) { return part == Part::kKey ? "key" : "content"; }

// Reads all of fd into *out, but stops past limit bytes (*too_long then):
// an endless input must not fill the memory before it is refused.
bool ReadAll(int fd, uint64_t limit, std::string *out, bool *too_long) {
  char buf[1 << 16];
  *too_long = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    // The limit is tested after the append, so exactly limit bytes pass, and a refused input
    // leaves *out over the limit by at most one buffer.
    if (out->size() > limit) {
      *too_long = true;
      return true;
    }
  }
}

}  // namespace

bool ReadOperand(const Operand &op, Part part, bool nul, std::string *out, int *status) {
  *status = kExitUnusable;
  out->clear();
  const uint64_t limit = part == Part::kKey ? MaxKeySize() : MaxContentSize();
  if (op.from == Operand::From::kArgument) {
    std::string error;
    if (!Unescape(op.text, out, &error)) {
      Complain("the " + std::string(Name(part)) + " argument", "%s", error.c_str());
      return false;
    }
  } else {
    const bool stdin_ = op.text == "-";
    const std::string shown = stdin_ ? "standard input" : op.text;
    int fd = stdin_ ? 0 : ::open(op.text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      Complain(shown, "%s", std::strerror(errno));
      return false;
    }
    bool too_long = false;
    const bool ok = ReadAll(fd, limit, out, &too_long);
    // close may change errno, so the cause of a failed read is kept before it.
    const int e = errno;
    if (!stdin_) ::close(fd);
    if (!ok) {
      Complain(shown, "%s", std::strerror(e));
      return false;
    }
    if (too_long) {
      Complain(shown, "longer than the longest %s a kesh database holds (%llu bytes)", Name(part),
               static_cast<unsigned long long>(limit));
      *status = kExitFailed;
      return false;
    }
  }
  if (nul) out->push_back('\0');
  *status = kExitDone;
  return true;
}

std::string_view WithoutNul(std::string_view bytes, bool nul) {
  // back() needs a non-empty view, so emptiness is tested first.
  if (nul && !bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

}  // namespace keshtool
