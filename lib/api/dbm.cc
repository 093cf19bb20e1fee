// The dbm-style entry points: one database per process, made current by
// dbminit, over twofile::TwofileDb.
#include <kesh/dbm.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "twofile/api_support.h"
#include "twofile/twofile_db.h"

using kesh::Status;
using kesh::twofile::DatumBytes;
using kesh::twofile::DatumOf;
using kesh::twofile::ErrnoFor;
using kesh::twofile::NoDatum;

namespace {

struct Current {
  kesh::twofile::TwofileDb db;
  std::string key;      // the walk's last key
  std::string content;  // the last fetched content
};

// The process's one database; null while none is open.
std::unique_ptr<Current> current;

bool Opened() {
  if (current != nullptr) return true;
  errno = EBADF;
  return false;
}

// True for errors that say "you may not write this file" rather than "this
// is not a database you can open".
bool WriteRefused(int e) { return e == EACCES || e == EPERM || e == EROFS || e == ETXTBSY; }

// The answer of a call that looks something up: `step` runs the engine
// (filling *out and its found flag); its failure becomes errno.
template <typename Step>
datum Answer(std::string &out, Step step) {
  try {
    bool found = false;
    Status s = step(&found);
    if (!s.ok()) {
      errno = ErrnoFor(s);
      return NoDatum();
    }
    return found ? DatumOf(out) : NoDatum();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return NoDatum();
  }
}

}  // namespace

extern "C" {

int dbminit(const char *name) {
  current.reset();
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    auto next = std::make_unique<Current>();
    Status s = next->db.Open(name, O_RDWR, 0);
    if (!s.ok() && WriteRefused(s.sys_errno())) s = next->db.Open(name, O_RDONLY, 0);
    if (!s.ok()) {
      errno = ErrnoFor(s);
      return -1;
    }
    current = std::move(next);
    return 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

int dbmclose(void) {
  if (current == nullptr) return 0;
  Status s = current->db.Close();
  current.reset();
  if (!s.ok()) {
    errno = ErrnoFor(s);
    return -1;
  }
  return 0;
}

datum fetch(datum key) {
  std::string_view k;
  if (!Opened()) return NoDatum();
  if (!DatumBytes(key, &k)) {
    errno = EINVAL;
    return NoDatum();
  }
  return Answer(current->content,
                [&](bool *found) { return current->db.Fetch(k, &current->content, found); });
}

int store(datum key, datum content) {
  std::string_view k, c;
  if (!Opened()) return -1;
  if (!DatumBytes(key, &k) || !DatumBytes(content, &c)) {
    errno = EINVAL;
    return -1;
  }
  bool existed;
  Status s = current->db.Store(k, c, kesh::twofile::StoreMode::kReplace, &existed);
  if (!s.ok()) {
    errno = ErrnoFor(s);
    return -1;
  }
  return 0;
}

int dbmdelete(datum key) {
  std::string_view k;
  if (!Opened()) return -1;
  if (!DatumBytes(key, &k)) {
    errno = EINVAL;
    return -1;
  }
  bool found;
  Status s = current->db.Delete(k, &found);
  if (!s.ok()) {
    errno = ErrnoFor(s);
    return -1;
  }
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

datum firstkey(void) {
  if (!Opened()) return NoDatum();
  return Answer(current->key, [&](bool *found) { return current->db.First(&current->key, found); });
}

datum nextkey(datum key) {
  std::string_view k;
  if (!Opened()) return NoDatum();
  // A null key is "none": there is nothing after it. The empty key (size
  // 0 behind a real pointer) is an ordinary key and the walk goes on.
  if (key.dptr == nullptr || !DatumBytes(key, &k)) return NoDatum();
  // `key` may point into current->key itself (the usual walk); NextAfter
  // reads it before it writes the next key there.
  return Answer(current->key,
                [&](bool *found) { return current->db.NextAfter(k, &current->key, found); });
}

}  // extern "C"
