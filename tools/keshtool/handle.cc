#include "handle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <kesh/view.h>

#include "messages.h"
#include "operand.h"

namespace keshtool {

bool OpenOrSay(const std::string &file, Access access, Handle *out, int *status) {
  *status = kExitUnusable;
  // kesh_open makes a missing file whenever it may write: a command that
  // changes an existing database checks that there is one first, and an
  // empty file (which the library would take as a new database) is none.
  if (access == Access::kChange) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      Complain(file, "%s", std::strerror(errno));
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      Complain(file, "%s", Cause(S_ISREG(st.st_mode) ? KESH_ERR_NOT_KESH : KESH_ERR_NOT_REGULAR));
      return false;
    }
  }
  const int flags = access == Access::kRead ? KESH_OPEN_READ : KESH_OPEN_CREATE;
  kesh_db db = kesh_open(file.c_str(), 0, flags, 0666, nullptr);
  if (db == nullptr) {
    const int code = kesh_errno;
    Complain(file, "%s", FailureIn(file, code).c_str());
    if (code == KESH_ERR_DAMAGED) *status = kExitFailed;
    return false;
  }
  out->Reset(db);
  *status = kExitDone;
  return true;
}

std::string FailureIn(const std::string &file, int code) {
  std::string text = Cause(code);
  if (code == KESH_ERR_DAMAGED)
    text += std::string(" (\"") + ProgramName() + " check " + file + "\" tells where)";
  return text;
}

std::string NotFound(kesh_db db, std::string_view key, bool nul) {
  const std::string_view shown = WithoutNul(key, nul);
  std::string text = "key " + Quoted(shown) + " not found";
  // The key the other way: with its NUL when none was given, without it
  // when one was. (A failed fetch is no hint, whatever its cause.)
  std::string other(shown);
  if (!nul) other.push_back('\0');
  Block found(kesh_fetch(db, AsDatum(other)));
  if (found.found())
    text += nul ? " (it is stored without a NUL at its end: leave out -0)"
                : " (it is stored with a NUL at its end, as the testers store keys: add -0)";
  return text;
}

Walk::Walk(kesh_db db) : db_(db) {
  // The view's snapshot lasts until the next call on the handle: the one
  // number needed is read at once.
  if (const kesh_header_view *h = kesh_view_header(db); h != nullptr && h->dir_size > 0)
    entries_ = static_cast<uint64_t>(h->dir_size) / 4;
}

bool Walk::Next() {
  if (ended_) return false;
  datum next = started_ ? kesh_nextkey(db_, key_) : kesh_firstkey(db_);
  const int code = kesh_errno;
  started_ = true;
  std::free(key_.dptr);
  key_ = next;
  if (next.dptr != nullptr) return true;
  ended_ = true;
  if (code != KESH_ERR_NOT_FOUND) failure_ = code;
  return false;
}

uint64_t Walk::done() const {
  const int entry = kesh_view_current_entry(db_);
  return entry < 0 ? 0 : static_cast<uint64_t>(entry);
}

}  // namespace keshtool
