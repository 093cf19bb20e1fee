// The dbm-style entry points: translation only, over twofile::TwofileDb,
// with one database per process, made current by dbminit. Each turns a
// Status into -1 or a null datum, errno (errno_map.h) and the error flag;
// no exception leaves them (guard.h).
#include <kesh/dbm.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "api/datum.h"
#include "api/errno_map.h"
#include "api/guard.h"
#include "twofile/twofile_db.h"

using kesh::Status;
using kesh::api::DatumBytes;
using kesh::api::DatumOf;
using kesh::api::ErrnoFor;
using kesh::api::NoDatum;
using kesh::api::RunEntryPoint;

namespace {

struct Current {
  kesh::twofile::TwofileDb db;
  std::string key;      // the walk's last key
  std::string content;  // the last fetched content
  bool error = false;   // a call failed, or a walk passed over damage
};

// The process's one database; null while none is open.
std::unique_ptr<Current> current;

bool Opened() {
  if (current != nullptr) return true;
  errno = EBADF;
  return false;
}

// Records a failure of a call on the current database.
void Fail(int error) {
  if (current != nullptr) current->error = true;
  errno = error;
}

// Runs the body of a call on the current database; an exception is a
// failure of the call.
template <typename Result, typename Body>
Result OnCurrent(Result failed, Body body) {
  return RunEntryPoint(failed, [](const Status &s) { Fail(ErrnoFor(s)); }, body);
}

// Closes the current database, if any; its close is its only flush.
Status CloseCurrent() {
  if (current == nullptr) return Status::Ok();
  Status s = current->db.Close();
  current.reset();
  return s;
}

// True for errors that say "you may not write this file" rather than "this
// is not a database you can open".
bool WriteRefused(int e) { return e == EACCES || e == EPERM || e == EROFS || e == ETXTBSY; }

// The answer of a call that looks something up: `step` runs the engine
// (filling *out and its found flag); its failure becomes errno.
template <typename Step>
datum Answer(std::string &out, Step step) {
  return OnCurrent(NoDatum(), [&] {
    bool found = false;
    Status s = step(&found);
    if (!s.ok()) {
      Fail(ErrnoFor(s));
      return NoDatum();
    }
    return found ? DatumOf(out) : NoDatum();
  });
}

// A walk step: as Answer, and a walk that passed over damage sets the
// error flag, with errno EINVAL at its end.
template <typename Step>
datum WalkAnswer(Step step) {
  datum answer = Answer(current->key, step);
  if (current->db.walk_met_damage()) {
    current->error = true;
    if (answer.dptr == nullptr) errno = EINVAL;
  }
  return answer;
}

}  // namespace

extern "C" {

int dbminit(const char *name) {
  return RunEntryPoint(-1, [](const Status &s) { errno = ErrnoFor(s); }, [&] {
    // A failed flush of the database before is this call's answer: nobody
    // else can be told, and what it wrote may not be on disk.
    Status closed = CloseCurrent();
    if (!closed.ok()) {
      errno = ErrnoFor(closed);
      return -1;
    }
    if (name == nullptr) {
      errno = EINVAL;
      return -1;
    }
    auto next = std::make_unique<Current>();
    Status s = next->db.Open(name, O_RDWR, 0);
    if (!s.ok() && WriteRefused(s.sys_errno())) s = next->db.Open(name, O_RDONLY, 0);
    if (!s.ok()) {
      errno = ErrnoFor(s);
      return -1;
    }
    current = std::move(next);
    return 0;
  });
}

int dbmclose(void) {
  Status s = RunEntryPoint(Status(KESH_ERR_NOMEM, ENOMEM), [](const Status &) {}, CloseCurrent);
  if (!s.ok()) {
    errno = ErrnoFor(s);
    return -1;
  }
  return 0;
}

int dbmerror(void) { return current == nullptr || current->error ? 1 : 0; }

datum fetch(datum key) {
  std::string_view k;
  if (!Opened()) return NoDatum();
  if (!DatumBytes(key, &k)) {
    Fail(EINVAL);
    return NoDatum();
  }
  return Answer(current->content,
                [&](bool *found) { return current->db.Fetch(k, &current->content, found); });
}

int store(datum key, datum content) {
  std::string_view k, c;
  if (!Opened()) return -1;
  if (!DatumBytes(key, &k) || !DatumBytes(content, &c)) {
    Fail(EINVAL);
    return -1;
  }
  return OnCurrent(-1, [&] {
    bool existed;
    Status s = current->db.Store(k, c, kesh::twofile::StoreMode::kReplace, &existed);
    if (!s.ok()) {
      Fail(ErrnoFor(s));
      return -1;
    }
    return 0;
  });
}

int dbmdelete(datum key) {
  std::string_view k;
  if (!Opened()) return -1;
  if (!DatumBytes(key, &k)) {
    Fail(EINVAL);
    return -1;
  }
  return OnCurrent(-1, [&] {
    bool found;
    Status s = current->db.Delete(k, &found);
    if (!s.ok()) {
      Fail(ErrnoFor(s));
      return -1;
    }
    if (!found) {
      // Not stored: an answer, not a failure of the database.
      errno = ENOENT;
      return -1;
    }
    return 0;
  });
}

datum firstkey(void) {
  if (!Opened()) return NoDatum();
  return WalkAnswer([&](bool *found) { return current->db.First(&current->key, found); });
}

datum nextkey(datum key) {
  std::string_view k;
  if (!Opened()) return NoDatum();
  // A null key is "none": there is nothing after it. The empty key (size
  // 0 behind a real pointer) is an ordinary key and the walk goes on.
  if (key.dptr == nullptr || !DatumBytes(key, &k)) return NoDatum();
  // `key` may point into current->key itself (the usual walk); NextAfter
  // reads it before it writes the next key there.
  return WalkAnswer(
      [&](bool *found) { return current->db.NextAfter(k, &current->key, found); });
}

}  // extern "C"
