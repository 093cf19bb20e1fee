// The ndbm-style entry points: thin wrappers over twofile::TwofileDb that
// turn a Status into -1 or a null datum, errno and the handle's error flag.
#include <kesh/ndbm.h>

#include <cerrno>
#include <new>
#include <string>

#include "twofile/api_support.h"
#include "twofile/twofile_db.h"

using kesh::Status;
using kesh::twofile::DatumBytes;
using kesh::twofile::DatumOf;
using kesh::twofile::ErrnoFor;
using kesh::twofile::NoDatum;

struct kesh_dbm {
  kesh::twofile::TwofileDb db;
  std::string key;      // the walk's last key; lives until the next walk call
  std::string content;  // the last fetched content; lives until the next call
  int error = 0;        // nonzero after a failed call, until dbm_clearerr
};

namespace {

// Records a failure on the handle and in errno.
void Fail(DBM *db, int error) {
  if (db != nullptr) db->error = 1;
  errno = error;
}
void Fail(DBM *db, const Status &status) { Fail(db, ErrnoFor(status)); }

// One step of the handle's walk (the engine's First or Next); the key is
// kept in the handle until the next step.
datum WalkStep(DBM *db, Status (kesh::twofile::TwofileDb::*step)(std::string *, bool *)) {
  if (db == nullptr) {
    Fail(db, EINVAL);
    return NoDatum();
  }
  try {
    bool found;
    Status s = (db->db.*step)(&db->key, &found);
    if (!s.ok()) {
      Fail(db, s);
      return NoDatum();
    }
    return found ? DatumOf(db->key) : NoDatum();
  } catch (const std::bad_alloc &) {
    Fail(db, ENOMEM);
    return NoDatum();
  }
}

}  // namespace

extern "C" {

DBM *dbm_open(const char *name, int flags, mode_t mode) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto *db = new kesh_dbm;
    Status s = db->db.Open(name, flags, static_cast<int>(mode));
    if (!s.ok()) {
      delete db;
      errno = ErrnoFor(s);
      return nullptr;
    }
    return db;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

void dbm_close(DBM *db) {
  if (db == nullptr) return;
  int saved = errno;
  (void)db->db.Close();
  delete db;
  errno = saved;
}

datum dbm_fetch(DBM *db, datum key) {
  std::string_view k;
  if (db == nullptr || !DatumBytes(key, &k)) {
    Fail(db, EINVAL);
    return NoDatum();
  }
  try {
    bool found;
    Status s = db->db.Fetch(k, &db->content, &found);
    if (!s.ok()) {
      Fail(db, s);
      return NoDatum();
    }
    return found ? DatumOf(db->content) : NoDatum();
  } catch (const std::bad_alloc &) {
    Fail(db, ENOMEM);
    return NoDatum();
  }
}

int dbm_store(DBM *db, datum key, datum content, int flags) {
  std::string_view k, c;
  if (db == nullptr || !DatumBytes(key, &k) || !DatumBytes(content, &c) ||
      (flags != DBM_INSERT && flags != DBM_REPLACE)) {
    Fail(db, EINVAL);
    return -1;
  }
  bool existed;
  Status s = db->db.Store(k, c,
                          flags == DBM_INSERT ? kesh::twofile::StoreMode::kInsert
                                              : kesh::twofile::StoreMode::kReplace,
                          &existed);
  if (!s.ok()) {
    Fail(db, s);
    return -1;
  }
  return existed ? 1 : 0;
}

int dbm_delete(DBM *db, datum key) {
  std::string_view k;
  if (db == nullptr || !DatumBytes(key, &k)) {
    Fail(db, EINVAL);
    return -1;
  }
  bool found;
  Status s = db->db.Delete(k, &found);
  if (!s.ok()) {
    Fail(db, s);
    return -1;
  }
  if (!found) {
    // Not stored: an answer, not a failure of the database.
    errno = ENOENT;
    return -1;
  }
  return 0;
}

datum dbm_firstkey(DBM *db) { return WalkStep(db, &kesh::twofile::TwofileDb::First); }

datum dbm_nextkey(DBM *db) { return WalkStep(db, &kesh::twofile::TwofileDb::Next); }

int dbm_error(DBM *db) { return db == nullptr ? 1 : db->error; }

int dbm_clearerr(DBM *db) {
  if (db != nullptr) db->error = 0;
  return 0;
}

int dbm_dirfno(DBM *db) { return db == nullptr ? -1 : db->db.dir_fd(); }
int dbm_pagfno(DBM *db) { return db == nullptr ? -1 : db->db.pag_fd(); }
int dbm_rdonly(DBM *db) { return db == nullptr ? 1 : (db->db.read_only() ? 1 : 0); }

}  // extern "C"
