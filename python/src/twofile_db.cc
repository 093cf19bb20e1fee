// kesh._kesh.TwoFile: a handle on a two-file database (NAME.pag and
// NAME.dir) through the ndbm-style interface <kesh/ndbm.h>, the C half of
// kesh.TwoFile.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <kesh/ndbm.h>

#include "mapping.h"
#include "module.h"
#include "open_options.h"

namespace kesh::python {

namespace {

// Every function but Raise and kTooLarge runs inside a guarded call
// (guarded_call.h), alone on the handle. The interface reports failures through errno and
// the handle's error flag; errno is read straight after the call that set
// it, and the flag cleared once read, so that it tells of one call only.
// What the interface lends (keys, contents) is copied before the call ends.
struct TwoFileEngine {
  using Db = DBM;
  using H = Handle<TwoFileEngine>;
  static constexpr int kInternal = EIO;
  // The interface's walk is a position inside the handle: one call at a time.
  static constexpr bool kParallelReads = false;
  static constexpr bool kWalkInThread = false;

  static int kTooLarge(bool) { return EINVAL; }
  static void Raise(int code, PyObject *filename) { RaiseErrno(code, filename); }

  // A null or -1 answer: the key is not there, or the call failed.
  static Outcome Miss(DBM *db, int error) {
    if (dbm_error(db) == 0) return Outcome::NotFound();
    dbm_clearerr(db);
    return Outcome::Failed(error != 0 ? error : EIO);
  }

  static Outcome Fetch(H *h, datum key, Block *content) {
    datum d = dbm_fetch(h->db, key);
    int error = errno;
    if (d.dptr == nullptr) return Miss(h->db, error);
    content->Copy(d);
    return Outcome::Ok();
  }

  static Outcome FetchInto(H *h, datum key, char *buf, size_t room, size_t *size) {
    datum d = dbm_fetch(h->db, key);
    int error = errno;
    if (d.dptr == nullptr) return Miss(h->db, error);
    *size = static_cast<size_t>(d.dsize);
    if (room > 0 && d.dsize > 0) std::memcpy(buf, d.dptr, std::min(room, *size));
    return Outcome::Ok();
  }

  static Outcome Store(H *h, datum key, datum content, bool replace) {
    int r = dbm_store(h->db, key, content, replace ? DBM_REPLACE : DBM_INSERT);
    int error = errno;
    if (r == 0) return Outcome::Ok();
    if (r == 1) return Outcome::Exists();
    dbm_clearerr(h->db);
    return Outcome::Failed(error != 0 ? error : EIO);
  }

  static Outcome Delete(H *h, datum key) {
    int r = dbm_delete(h->db, key);
    int error = errno;
    return r == 0 ? Outcome::Ok() : Miss(h->db, error);
  }

  static Outcome Answer(H *h, datum d, int error, Block *key) {
    if (d.dptr == nullptr) return Miss(h->db, error);
    key->Copy(d);
    return Outcome::Ok();
  }

  // The walk's position is the handle's own: walk_at names the walk that
  // moved it last.
  static Outcome First(H *h, uint64_t walk, Block *key) {
    h->walk_at = walk;
    datum d = dbm_firstkey(h->db);
    return Answer(h, d, errno, key);
  }

  static bool Same(datum a, datum b) {
    return a.dsize == b.dsize && (a.dsize == 0 || std::memcmp(a.dptr, b.dptr, a.dsize) == 0);
  }

  static Outcome Next(H *h, uint64_t walk, datum prev, Block *key) {
    if (prev.dptr == nullptr) return First(h, walk, key);
    if (h->walk_at != walk) {
      // Another walk (a second iterator, a len()) moved the position since
      // this one stepped: find PREV again from the start. O(position), but
      // only when walks interleave.
      h->walk_at = walk;
      datum d = dbm_firstkey(h->db);
      while (d.dptr != nullptr && !Same(d, prev)) d = dbm_nextkey(h->db);
      if (d.dptr == nullptr) return Answer(h, d, errno, key);
    }
    datum d = dbm_nextkey(h->db);
    return Answer(h, d, errno, key);
  }

  // The interface keeps no count: a walk of every key.
  static constexpr bool kCountIsShort = false;
  static Outcome Count(H *h, uint64_t *n) { return CountByWalk(h, n); }

  static void Close(Db *db) { dbm_close(db); }
};

using H = Handle<TwoFileEngine>;

const char kTwoFileDoc[] =
    "TwoFile(name, flag='r', mode=0o666)\n"
    "--\n\n"
    "A handle on a two-file database; see kesh.open_twofile, which makes these.";

PyObject *TwoFileNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *keywords[] = {"name", "flag", "mode", nullptr};
  PyObject *path = nullptr;
  const char *flag = "r";
  int mode = 0666;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|si:open_twofile", const_cast<char **>(keywords),
                                   &path, &flag, &mode))
    return nullptr;
  int flags = 0;
  if (!TwoFileOpenFlags(flag, &flags)) return nullptr;

  H *h = NewHandle<TwoFileEngine>(type);
  if (h == nullptr) return nullptr;
  PyObject *self = reinterpret_cast<PyObject *>(h);
  h->filename = PyOS_FSPath(path);
  PyObject *encoded = nullptr;
  if (h->filename == nullptr || !PyUnicode_FSConverter(h->filename, &encoded)) {
    Py_DECREF(self);
    return nullptr;
  }
  const char *name = PyBytes_AS_STRING(encoded);
  DBM *db = nullptr;
  int error = 0;
  WithoutGil([&] {
    db = dbm_open(name, flags, static_cast<mode_t>(mode));
    error = errno;
  });
  Py_DECREF(encoded);
  if (db == nullptr) {
    RaiseErrno(error != 0 ? error : EIO, h->filename);
    Py_DECREF(self);
    return nullptr;
  }
  h->db = db;
  h->flag = flag[0];
  return self;
}

const char kSyncDoc[] =
    "sync()\n--\n\n"
    "Flushes both files to stable storage, as close() does. Every change is\n"
    "already in both files when its call returns; this adds survival of a\n"
    "power cut for the changes made so far.";

PyObject *Sync(PyObject *op, PyObject *) {
  bool ok = Run(AsHandle<TwoFileEngine>(op), [](DBM *db) {
    for (int fd : {dbm_pagfno(db), dbm_dirfno(db)})
      if (::fsync(fd) != 0) return Outcome::Failed(errno);
    return Outcome::Ok();
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

bool AddTwoFile(PyObject *module) {
  return AddHandleType<TwoFileEngine>(module, "TwoFile", "kesh._kesh.TwoFile", kTwoFileDoc, TwoFileNew,
                                       {{"sync", Sync, METH_NOARGS, kSyncDoc}},
                                       "kesh._kesh.TwoFileIterator");
}

}  // namespace kesh::python
