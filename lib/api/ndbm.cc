// The ndbm-style entry points: translation only, over twofile::TwofileDb.
// Each turns a Status into -1 or a null datum, errno (errno_map.h) and the
// handle's error flag; no exception leaves them (guard.h).
#include <kesh/ndbm.h>

#include <atomic>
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
using kesh::twofile::TwofileDb;

struct kesh_dbm {
  TwofileDb db;
  std::string key;      // the walk's last key; lives until the next walk call
  std::string content;  // the last fetched content; lives until the next call
  int error = 0;        // nonzero after a failed call, until dbm_clearerr
};

namespace {

// The errno of a dbm_close whose flush failed, not yet handed on: the next
// handle that dbm_open returns starts with its error flag set, since
// dbm_close itself has no answer. Touched by dbm_open and dbm_close alone,
// never on the path of a record.
std::atomic<int> unreported_close_failure{0};

// Records a failure on the handle and in errno.
void Fail(DBM *db, int error) {
  if (db != nullptr) db->error = 1;
  errno = error;
}
void Fail(DBM *db, const Status &status) { Fail(db, ErrnoFor(status)); }

// Runs the body of a call on db; an exception is a failure of the call.
template <typename Result, typename Body>
Result OnHandle(DBM *db, Result failed, Body body) {
  return RunEntryPoint(failed, [db](const Status &s) { Fail(db, s); }, body);
}

// One step of the handle's walk (the engine's First or Next); the key is
// kept in the handle until the next step. A walk that passed over damage
// sets the error flag as soon as it does, and its end (a null datum) comes
// with errno EINVAL.
datum WalkStep(DBM *db, Status (TwofileDb::*step)(std::string *, bool *)) {
  if (db == nullptr) {
    Fail(db, EINVAL);
    return NoDatum();
  }
  return OnHandle(db, NoDatum(), [&] {
    bool found;
    Status s = (db->db.*step)(&db->key, &found);
    if (!s.ok()) {
      Fail(db, s);
      return NoDatum();
    }
    if (db->db.walk_met_damage()) {
      db->error = 1;
      if (!found) errno = EINVAL;
    }
    return found ? DatumOf(db->key) : NoDatum();
  });
}

}  // namespace

extern "C" {

DBM *dbm_open(const char *name, int flags, mode_t mode) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return OnHandle(static_cast<DBM *>(nullptr), static_cast<DBM *>(nullptr), [&]() -> DBM * {
    auto db = std::make_unique<kesh_dbm>();
    Status s = db->db.Open(name, flags, static_cast<int>(mode));
    if (!s.ok()) {
      errno = ErrnoFor(s);
      return nullptr;
    }
    if (unreported_close_failure.exchange(0) != 0) db->error = 1;
    return db.release();
  });
}

void dbm_close(DBM *db) {
  if (db == nullptr) return;
  int saved = errno;
  Status s = RunEntryPoint(Status(KESH_ERR_NOMEM, ENOMEM), [](const Status &) {},
                           [&] { return db->db.Close(); });
  delete db;
  if (s.ok()) {
    errno = saved;
  } else {
    // The flush failed: what the handle wrote may not be on disk.
    errno = ErrnoFor(s);
    unreported_close_failure.store(errno);
  }
}

datum dbm_fetch(DBM *db, datum key) {
  std::string_view k;
  if (db == nullptr || !DatumBytes(key, &k)) {
    Fail(db, EINVAL);
    return NoDatum();
  }
  return OnHandle(db, NoDatum(), [&] {
    bool found;
    Status s = db->db.Fetch(k, &db->content, &found);
    if (!s.ok()) {
      Fail(db, s);
      return NoDatum();
    }
    return found ? DatumOf(db->content) : NoDatum();
  });
}

int dbm_store(DBM *db, datum key, datum content, int flags) {
  std::string_view k, c;
  if (db == nullptr || !DatumBytes(key, &k) || !DatumBytes(content, &c) ||
      (flags != DBM_INSERT && flags != DBM_REPLACE)) {
    Fail(db, EINVAL);
    return -1;
  }
  return OnHandle(db, -1, [&] {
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
  });
}

int dbm_delete(DBM *db, datum key) {
  std::string_view k;
  if (db == nullptr || !DatumBytes(key, &k)) {
    Fail(db, EINVAL);
    return -1;
  }
  return OnHandle(db, -1, [&] {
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
  });
}

datum dbm_firstkey(DBM *db) { return WalkStep(db, &TwofileDb::First); }

datum dbm_nextkey(DBM *db) { return WalkStep(db, &TwofileDb::Next); }

int dbm_error(DBM *db) { return db == nullptr ? 1 : db->error; }

int dbm_clearerr(DBM *db) {
  if (db != nullptr) db->error = 0;
  return 0;
}

int dbm_dirfno(DBM *db) { return db == nullptr ? -1 : db->db.dir_fd(); }
int dbm_pagfno(DBM *db) { return db == nullptr ? -1 : db->db.pag_fd(); }
int dbm_rdonly(DBM *db) { return db == nullptr ? 1 : (db->db.read_only() ? 1 : 0); }

}  // extern "C"
