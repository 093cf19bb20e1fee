// kesh._kesh.Native: a handle on a native file through <kesh/kesh.h>, the C
// half of kesh.Database (kesh/__init__.py adds the MutableMapping mixins
// and the views).
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include <kesh/kesh.h>

#include "mapping.h"
#include "module.h"
#include "open_options.h"

namespace kesh::python {

namespace {

// Every function but Raise and kTooLarge runs inside a guarded call
// (guarded_call.h): with the handle's lock held and the GIL released, or,
// for a short call of the only Python thread, holding the GIL with no
// other user of the handle. kesh_errno is thread-local, so it is read in the
// thread that made the call, before anything else can change it.
struct NativeEngine {
  using Db = kesh_file;
  using H = Handle<NativeEngine>;
  static constexpr int kInternal = KESH_ERR_INTERNAL;
  // The library runs fetches and walks of one handle from many threads at
  // once (kesh(3)): the module lets them.
  static constexpr bool kParallelReads = true;
  // A walk of many records runs as one kesh_walk on a worker thread, which
  // hands each key with its content in one step (mapping.h).
  static constexpr bool kWalkInThread = true;

  static int kTooLarge(bool key) { return key ? KESH_ERR_KEY_SIZE : KESH_ERR_DATA_SIZE; }
  static void Raise(int code, PyObject *filename) { RaiseNative(code, filename); }

  // A null answer: the key is not there, or the call failed.
  static Outcome Miss() {
    int code = kesh_errno;
    return code == KESH_ERR_NOT_FOUND ? Outcome::NotFound() : Outcome::Failed(code);
  }

  static Outcome Fetch(H *h, datum key, Block *content) {
    datum d = kesh_fetch(h->db, key);
    if (d.dptr == nullptr) return Miss();
    content->Adopt(d);
    return Outcome::Ok();
  }

  static Outcome FetchInto(H *h, datum key, char *buf, size_t room, size_t *size) {
    int n = kesh_fetch_into(h->db, key, buf, static_cast<int>(std::min<size_t>(room, INT_MAX)));
    if (n < 0) return Miss();
    *size = static_cast<size_t>(n);
    return Outcome::Ok();
  }

  static Outcome Store(H *h, datum key, datum content, bool replace) {
    int r = kesh_store(h->db, key, content, replace ? KESH_STORE_REPLACE : KESH_STORE_INSERT);
    if (r == 0) return Outcome::Ok();
    return r == 1 ? Outcome::Exists() : Outcome::Failed(kesh_errno);
  }

  static Outcome Delete(H *h, datum key) {
    return kesh_delete(h->db, key) == 0 ? Outcome::Ok() : Miss();
  }

  static Outcome Answer(datum d, Block *key) {
    if (d.dptr == nullptr) return Miss();
    key->Adopt(d);
    return Outcome::Ok();
  }

  // The native walk continues from any stored key: no position to keep.
  static Outcome First(H *h, uint64_t, Block *key) { return Answer(kesh_firstkey(h->db), key); }
  static Outcome Next(H *h, uint64_t walk, datum prev, Block *key) {
    if (prev.dptr == nullptr) return First(h, walk, key);
    return Answer(kesh_nextkey(h->db, prev), key);
  }

  // On the worker thread, with the lock held for it by the iterator.
  static int WalkAll(void *db, WalkPump::Visit visit, void *arg, int *code) {
    int r = kesh_walk(static_cast<Db *>(db), visit, arg);
    if (r < 0) *code = kesh_errno;
    return r;
  }

  // The header keeps the count: no walk.
  static constexpr bool kCountIsShort = true;
  static Outcome Count(H *h, uint64_t *n) {
    long long c = kesh_count(h->db);
    if (c < 0) return Outcome::Failed(kesh_errno);
    *n = static_cast<uint64_t>(c);
    return Outcome::Ok();
  }

  static void Close(Db *db) { kesh_close(db); }
};

using H = Handle<NativeEngine>;

const char kNativeDoc[] =
    "Native(path, flag='r', mode=0o666, *, sync=False, block_size=0, cache_size=None,\n"
    "       wait=False)\n"
    "--\n\n"
    "A handle on a native kesh file; see kesh.open, which makes these.";

PyObject *NativeNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *keywords[] = {"path", "flag", "mode", "sync", "block_size", "cache_size",
                                   "wait", nullptr};
  PyObject *path = nullptr, *cache_size = Py_None, *wait = Py_False;
  const char *flag = "r";
  int mode = 0666, sync = 0, block_size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|si$piOO:open", const_cast<char **>(keywords),
                                   &path, &flag, &mode, &sync, &block_size, &cache_size, &wait))
    return nullptr;
  NativeOpen how;
  if (!NativeOpenFlags(flag, sync != 0, &how)) return nullptr;
  if (!NativeOpenWait(wait, &how)) return nullptr;
  bool set_cache = cache_size != Py_None;
  int cache_rows = 0;
  if (set_cache) {
    if (!PyLong_Check(cache_size)) {
      PyErr_Format(PyExc_TypeError, "cache_size must be an int or None, not %.100s",
                   Py_TYPE(cache_size)->tp_name);
      return nullptr;
    }
    int overflow = 0;
    long rows = PyLong_AsLongAndOverflow(cache_size, &overflow);
    if (rows == -1 && PyErr_Occurred()) return nullptr;
    // Beyond an int it is beyond the library's range too, and refused alike.
    cache_rows = overflow != 0 || rows > INT_MAX || rows < INT_MIN ? INT_MAX
                                                                   : static_cast<int>(rows);
  }

  H *h = NewHandle<NativeEngine>(type);
  if (h == nullptr) return nullptr;
  PyObject *self = reinterpret_cast<PyObject *>(h);
  h->filename = PyOS_FSPath(path);
  PyObject *encoded = nullptr;
  if (h->filename == nullptr || !PyUnicode_FSConverter(h->filename, &encoded)) {
    Py_DECREF(self);
    return nullptr;
  }
  const char *name = PyBytes_AS_STRING(encoded);
  kesh_db db = nullptr;
  int code = 0;
  WithoutGil([&] {
    struct stat st;
    if (how.must_exist && ::stat(name, &st) != 0 && errno == ENOENT) {
      code = KESH_ERR_NO_FILE;
      return;
    }
    kesh_options options;
    kesh_options_init(&options);
    options.flags = how.flags;
    options.mode = mode;
    options.block_size = block_size;
    options.wait_ms = how.wait_ms;
    db = kesh_open_with(name, &options);
    if (db == nullptr) {
      code = kesh_errno;
      return;
    }
    if (set_cache && kesh_setopt(db, KESH_OPT_CACHESIZE, &cache_rows, sizeof cache_rows) != 0) {
      code = kesh_errno;
      kesh_close(db);
      db = nullptr;
    }
  });
  Py_DECREF(encoded);
  if (db == nullptr) {
    RaiseNative(code, h->filename);
    Py_DECREF(self);
    return nullptr;
  }
  h->db = db;
  h->flag = flag[0];
  h->flushes = (how.flags & KESH_OPEN_SYNC) != 0 && h->flag != 'r';
  return self;
}

const char kReorganizeDoc[] =
    "reorganize()\n--\n\n"
    "Rebuilds the file compactly, giving back the space of deleted and\n"
    "replaced records. Needs free space for a copy of the live records; on\n"
    "failure the old file stays. The new file replaces the old one\n"
    "atomically (a kill leaves one or the other).";

PyObject *Reorganize(PyObject *op, PyObject *) {
  H *h = AsHandle<NativeEngine>(op);
  bool ok = Run(h, [&](kesh_db db) {
    if (kesh_reorganize(db) != 0) return Outcome::Failed(kesh_errno);
    h->Changed();  // the walk's order is the new file's
    return Outcome::Ok();
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

const char kCopyDoc[] =
    "copy(path, *, replace=False)\n--\n\n"
    "Writes a copy of the database as it is at one instant to a new file at\n"
    "path (a str, bytes or path-like), while writers in other handles or\n"
    "processes keep working: a change or batch that commits meanwhile is\n"
    "wholly in the copy or wholly out. An existing path is refused unless\n"
    "replace is true. The writer is held back between two changes for the\n"
    "copy's last pass only (at most 250 ms at a time). A handle that may not\n"
    "write the file cannot ask for that and raises kesh.error (busy) when the\n"
    "writer never pauses. On failure nothing is left at path. Changes made\n"
    "through this same handle from other threads wait for the copy.";

PyObject *Copy(PyObject *op, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"path", "replace", nullptr};
  PyObject *path = nullptr;
  int replace = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:copy", const_cast<char **>(keywords), &path,
                                   &replace))
    return nullptr;
  PyObject *encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return nullptr;
  const char *name = PyBytes_AS_STRING(encoded);
  bool ok = RunRead(AsHandle<NativeEngine>(op), [&](kesh_db db) {
    if (kesh_copy(db, name, replace ? KESH_COPY_REPLACE : 0) != 0) return Outcome::Failed(kesh_errno);
    return Outcome::Ok();
  });
  Py_DECREF(encoded);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// Batches (kesh.Database.batch() is the public form): the library's
// begin, commit and abort. A commit or abort changes what a walk sees, so
// both count as changes; an abort that fails leaves the batch open.
PyObject *BatchCall(PyObject *op, int (*call)(kesh_db), bool changes) {
  H *h = AsHandle<NativeEngine>(op);
  bool ok = Run(h, [&](kesh_db db) {
    if (call(db) != 0) return Outcome::Failed(kesh_errno);
    if (changes) h->Changed();
    return Outcome::Ok();
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

PyObject *Begin(PyObject *op, PyObject *) { return BatchCall(op, kesh_begin, false); }
PyObject *Commit(PyObject *op, PyObject *) { return BatchCall(op, kesh_commit, true); }
PyObject *Abort(PyObject *op, PyObject *) { return BatchCall(op, kesh_abort, true); }

const char kSyncDoc[] =
    "sync()\n--\n\n"
    "Does nothing but check that the handle is open: every change is\n"
    "already complete in the operating system when its call returns (a\n"
    "killed process loses none), and with sync=True on stable storage too.\n"
    "Without sync=True the library keeps no promise for a power cut that\n"
    "a later flush could restore, so there is nothing to flush here.";

PyObject *Sync(PyObject *op, PyObject *) {
  if (!Run(AsHandle<NativeEngine>(op), [](kesh_db) { return Outcome::Ok(); })) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

bool AddNative(PyObject *module) {
  return AddHandleType<NativeEngine>(module, "Native", "kesh._kesh.Native", kNativeDoc, NativeNew,
                                       {{"reorganize", Reorganize, METH_NOARGS, kReorganizeDoc},
                                        {"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Copy)),
                                         METH_VARARGS | METH_KEYWORDS, kCopyDoc},
                                        {"sync", Sync, METH_NOARGS, kSyncDoc},
                                        {"_begin", Begin, METH_NOARGS, nullptr},
                                        {"_commit", Commit, METH_NOARGS, nullptr},
                                        {"_abort", Abort, METH_NOARGS, nullptr}},
                                       "kesh._kesh.NativeIterator");
}

}  // namespace kesh::python
