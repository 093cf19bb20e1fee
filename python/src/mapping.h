// The mapping protocol over one handle, written once for both file forms.
//
// An engine E adapts one interface of the library. Inside a guarded call
// (guarded_call.h: the handle's lock held and the GIL released, or a short
// call of the only Python thread) it provides:
//   using Db;                                    the library's handle type
//   Outcome Fetch(Handle<E> *, datum key, Block *content);   kNotFound if absent
//   Outcome FetchInto(Handle<E> *, datum key, char *buf, size_t room, size_t *size);
//                                                the content's size into *size and
//                                                its first ROOM bytes into BUF
//   Outcome Store(Handle<E> *, datum key, datum content, bool replace);
//                                                kExists when !replace found it
//   Outcome Delete(Handle<E> *, datum key);      kNotFound if absent
//   Outcome First(Handle<E> *, uint64_t walk, Block *key);   kNotFound at the end
//   Outcome Next(Handle<E> *, uint64_t walk, datum prev, Block *key);
//   Outcome Count(Handle<E> *, uint64_t *n);     the keys stored (CountByWalk)
//   bool kCountIsShort: Count reads a number the file keeps (a short call,
//     guarded_call.h) rather than walking
//   void Close(Db *);
// and, with the GIL held:
//   void Raise(int code, PyObject *filename);    the failure as kesh.error
//   int kTooLarge(bool key), kInternal            codes for Raise
//   bool kWalkInThread: when set, a walk of more than one chunk of records
//     runs as one visitor walk on a worker thread (walk_pump.h) through
//     int WalkAll(void *db, WalkPump::Visit, void *arg, int *code)
//
// `walk` numbers one walk of the keys. The native walk continues from any
// key; the two-file walk is a position inside the handle, so an engine
// there must find PREV again when another walk moved the position since
// walk WALK last stepped.
#ifndef KESH_PYTHON_MAPPING_H
#define KESH_PYTHON_MAPPING_H

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "block.h"
#include "datum_arg.h"
#include "errors.h"
#include "guarded_call.h"
#include "walk_pump.h"

namespace kesh::python {

template <class E>
struct Handle {
  PyObject_HEAD
  typename E::Db *db;     // null once closed; read and written under mu
  std::shared_mutex mu;   // changes alone, reads shared (guarded_call.h)
  // Raised by every change made through the handle, under mu. Atomic so
  // that an iterator serving records it already holds can check it with
  // the GIL alone.
  std::atomic<uint64_t> changes;
  std::atomic<uint64_t> walks;  // the last walk number given out
  uint64_t walk_at;       // the walk that moved the library's own position last
  PyObject *filename;     // os.fspath() of the name opened, for kesh.error
  char flag;              // 'r', 'w', 'c' or 'n'
  bool flushes;           // every change waits for stable storage (sync=True)
  PumpRegistry pumps;     // the walks on worker threads, ended by close()

  void Changed() { changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  uint64_t Changes() const { return changes.load(std::memory_order_relaxed); }

  static constexpr bool kParallelReads = E::kParallelReads;

  static void RaiseClosed(Handle *h) { ::kesh::python::RaiseClosed(h->filename); }
  static void RaiseFailure(Handle *h, int code) { E::Raise(code, h->filename); }
};

// Records one step of a walk fetched ahead: the keys (and the contents,
// unless only keys are wanted) of up to kBatchRecords records, or fewer
// once kBatchBytes are held. Touched only with the GIL held.
struct Batch {
  std::vector<Block> keys, contents;
  size_t next = 0;  // the first record not yet returned

  bool empty() const { return next >= keys.size(); }
};

inline constexpr size_t kBatchRecords = 128;
inline constexpr size_t kBatchBytes = 256u << 10;

// A walk on a worker thread hands over this many records (or bytes) in its
// first chunk, and up to twice as many in each later one (WalkPump). It is
// started only for a database of more records than the first chunk holds:
// below that, the thread would cost more than it saves.
inline constexpr size_t kChunkRecords = 1024;
inline constexpr size_t kChunkBytes = 256u << 10;

// One walk over a handle's keys, values or pairs. Each call into the
// library fills a batch with the GIL released; the steps that follow are
// served from it with the GIL held. A step checks the handle's change count
// first, so a change made after the batch was filled stops the walk just as
// it would have without the batch.
template <class E>
struct Iter {
  PyObject_HEAD
  Handle<E> *owner;       // a strong reference
  int kind;               // IterKind
  PyObject *position;     // the last key returned (bytes): where the next batch starts
  Batch *batch;           // records fetched and not yet returned
  uint64_t walk;          // 0 until the first batch
  uint64_t changes;       // owner->changes at the first batch
  bool at_end;            // the library's walk is over; the batch may hold more
  bool done;              // StopIteration or an error was raised: no more steps
  // The walk on a worker thread, when it runs there (kWalkInThread), and
  // the records it handed over; null otherwise.
  WalkPump *pump;
  Chunk *chunk;
  bool filling;           // a thread is filling (GIL released): no other may step
  PyObject *pair;         // the last (key, value) tuple, reused once released
};

enum IterKind { kKeys, kValues, kItems };

// The iterator type of each engine, made at import.
template <class E>
inline PyTypeObject *iter_type = nullptr;

template <class E>
Handle<E> *AsHandle(PyObject *op) {
  return reinterpret_cast<Handle<E> *>(op);
}

// ---- creation and release -------------------------------------------------

// A new handle object of TYPE, not yet open.
template <class E>
Handle<E> *NewHandle(PyTypeObject *type) {
  auto *h = reinterpret_cast<Handle<E> *>(type->tp_alloc(type, 0));
  if (h == nullptr) return nullptr;
  new (&h->mu) std::shared_mutex();
  h->db = nullptr;
  new (&h->changes) std::atomic<uint64_t>(0);
  new (&h->walks) std::atomic<uint64_t>(0);
  h->walk_at = 0;
  h->filename = nullptr;
  h->flag = 'r';
  h->flushes = false;
  new (&h->pumps) PumpRegistry();
  return h;
}

template <class E>
void HandleDealloc(PyObject *op) {
  Handle<E> *h = AsHandle<E>(op);
  // Nobody else holds a reference, so nobody else can be inside a call.
  if (typename E::Db *db = h->db) {
    h->db = nullptr;
    WithoutGil([db] { E::Close(db); });
  }
  h->mu.~shared_mutex();
  h->pumps.~PumpRegistry();
  Py_XDECREF(h->filename);
  PyTypeObject *type = Py_TYPE(op);
  type->tp_free(op);
  Py_DECREF(type);
}

// ---- the mapping protocol ---------------------------------------------------

// A content up to this size is read into a buffer on the stack and copied
// into its bytes object; a larger one is read again, straight into a bytes
// object of its size.
inline constexpr size_t kSmallContent = 4096;

// KEY's content as a new bytes object. Null with *missing set when KEY is
// not stored (no exception), or with an exception set. Each read is one
// short call (guarded_call.h): the library copies out the content and
// allocates nothing. A key that no datum can hold is stored nowhere.
template <class E>
PyObject *FetchBytes(Handle<E> *h, const DatumArg &key, bool *missing) {
  *missing = !key.fits();
  if (*missing) return nullptr;
  char small[kSmallContent];
  char *buf = small;
  size_t room = sizeof small, size = 0;
  PyObject *bytes = nullptr;  // the larger content's, once its size is known
  for (;;) {
    Outcome got;
    if (!RunLookup(h, [&](auto *) { return E::FetchInto(h, key.get(), buf, room, &size); }, &got)) {
      Py_XDECREF(bytes);
      return nullptr;
    }
    if (got.kind == Outcome::kNotFound) {
      Py_XDECREF(bytes);
      *missing = true;
      return nullptr;
    }
    if (size <= room) {
      if (bytes == nullptr) return PyBytes_FromStringAndSize(small, static_cast<Py_ssize_t>(size));
      // A writer in another handle may have shortened it since the size
      // was read.
      if (size < room && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) != 0)
        return nullptr;
      return bytes;
    }
    // Larger than the room (or grown since the last read): read it again
    // into a bytes object of the size just seen.
    Py_XDECREF(bytes);
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) return nullptr;
    buf = PyBytes_AS_STRING(bytes);
    room = size;
  }
}

template <class E>
PyObject *Subscript(PyObject *op, PyObject *key_obj) {
  DatumArg key;
  if (!key.Borrow(key_obj, "key")) return nullptr;
  bool missing;
  PyObject *content = FetchBytes(AsHandle<E>(op), key, &missing);
  if (missing) PyErr_SetObject(PyExc_KeyError, key_obj);
  return content;
}

template <class E>
bool StoreLocked(Handle<E> *h, PyObject *key_obj, PyObject *content_obj, bool replace,
                 Outcome *got) {
  DatumArg key, content;
  if (!key.Borrow(key_obj, "key") || !content.Borrow(content_obj, "value")) return false;
  if (!key.fits() || !content.fits()) {
    E::Raise(E::kTooLarge(!key.fits()), h->filename);
    return false;
  }
  return RunChange(h, [&](auto *) {
    Outcome o = E::Store(h, key.get(), content.get(), replace);
    if (o.kind == Outcome::kOk) h->Changed();
    return o;
  }, got);
}

template <class E>
int AssSubscript(PyObject *op, PyObject *key_obj, PyObject *content_obj) {
  Handle<E> *h = AsHandle<E>(op);
  Outcome got;
  if (content_obj != nullptr) return StoreLocked(h, key_obj, content_obj, true, &got) ? 0 : -1;
  DatumArg key;
  if (!key.Borrow(key_obj, "key")) return -1;
  got = Outcome::NotFound();
  if (key.fits() && !RunChange(h, [&](auto *) {
        Outcome o = E::Delete(h, key.get());
        if (o.kind == Outcome::kOk) h->Changed();
        return o;
      }, &got))
    return -1;
  if (got.kind == Outcome::kNotFound) {
    PyErr_SetObject(PyExc_KeyError, key_obj);
    return -1;
  }
  return 0;
}

template <class E>
int Contains(PyObject *op, PyObject *key_obj) {
  Handle<E> *h = AsHandle<E>(op);
  DatumArg key;
  if (!key.Borrow(key_obj, "key")) return -1;
  if (!key.fits()) return 0;
  size_t size;  // of a content not copied: room for none
  Outcome got;
  auto lookup = [&](auto *) { return E::FetchInto(h, key.get(), nullptr, 0, &size); };
  if (!RunLookup(h, lookup, &got)) return -1;
  return got.kind == Outcome::kOk;
}

// Counts the records by a walk: neither interface gives the count, so this
// is O(records), done in one call with the GIL released.
// The number of keys by a walk: for an engine whose interface has no count.
template <class E>
Outcome CountByWalk(Handle<E> *h, uint64_t *n) {
  uint64_t walk = ++h->walks;
  Block key;
  Outcome o = E::First(h, walk, &key);
  while (o.kind == Outcome::kOk) {
    ++*n;
    Block next;
    o = E::Next(h, walk, key.get(), &next);
    key.Swap(next);
  }
  return o.kind == Outcome::kNotFound ? Outcome::Ok() : o;
}

template <class E>
Py_ssize_t Length(PyObject *op) {
  Handle<E> *h = AsHandle<E>(op);
  uint64_t n = 0;
  bool ok = RunRead(h, [&](auto *) { return E::Count(h, &n); }, nullptr,
                    E::kCountIsShort ? Span::kShort : Span::kLong);
  return ok ? static_cast<Py_ssize_t>(n) : -1;
}

// True when there is a first key: O(1) on either engine.
template <class E>
int Bool(PyObject *op) {
  Handle<E> *h = AsHandle<E>(op);
  Block key;
  Outcome got;
  if (!RunRead(h, [&](auto *) { return E::First(h, ++h->walks, &key); }, &got)) return -1;
  return got.kind == Outcome::kOk;
}

// ---- iteration --------------------------------------------------------------

template <class E>
PyObject *NewIter(Handle<E> *h, int kind) {
  Batch *batch = new (std::nothrow) Batch();
  if (batch == nullptr) return PyErr_NoMemory();
  auto *it = PyObject_New(Iter<E>, iter_type<E>);
  if (it == nullptr) {
    delete batch;
    return nullptr;
  }
  Py_INCREF(h);
  it->owner = h;
  it->kind = kind;
  it->position = nullptr;
  it->batch = batch;
  it->walk = 0;
  it->changes = 0;
  it->at_end = false;
  it->done = false;
  it->pump = nullptr;
  it->chunk = nullptr;
  it->filling = false;
  it->pair = nullptr;
  return reinterpret_cast<PyObject *>(it);
}

template <class E>
PyObject *IterKeys(PyObject *op) { return NewIter(AsHandle<E>(op), kKeys); }
template <class E>
PyObject *IterValues(PyObject *op, PyObject *) { return NewIter(AsHandle<E>(op), kValues); }
template <class E>
PyObject *IterItems(PyObject *op, PyObject *) { return NewIter(AsHandle<E>(op), kItems); }

template <class E>
void IterDealloc(PyObject *op) {
  auto *it = reinterpret_cast<Iter<E> *>(op);
  if (WalkPump *pump = it->pump) {
    // Its worker may wait inside the library's walk.
    Handle<E> *h = it->owner;
    WithoutGil([h, pump] {
      h->pumps.Remove(pump);
      delete pump;  // stops the walk, waiting for the worker to leave it
    });
  }
  delete it->chunk;
  delete it->batch;
  Py_XDECREF(it->pair);
  Py_XDECREF(it->position);
  Py_DECREF(it->owner);
  PyTypeObject *type = Py_TYPE(op);
  PyObject_Free(op);
  Py_DECREF(type);
}

// The (key, value) tuple of a step of items(). The iterator keeps the last
// one it made and fills it again when nobody else holds it any more (as a
// dict's items iterator does): a loop that unpacks each pair at once then
// makes no tuple per step. Takes the references to KEY and VALUE.
template <class E>
PyObject *MakePair(Iter<E> *it, PyObject *key, PyObject *value) {
  PyObject *pair = it->pair;
  if (pair != nullptr && Py_REFCNT(pair) == 1) {
    PyObject *old_key = PyTuple_GET_ITEM(pair, 0), *old_value = PyTuple_GET_ITEM(pair, 1);
    PyTuple_SET_ITEM(pair, 0, key);
    PyTuple_SET_ITEM(pair, 1, value);
    Py_DECREF(old_key);
    Py_DECREF(old_value);
    Py_INCREF(pair);
    return pair;
  }
  pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(key);
    Py_DECREF(value);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, key);
  PyTuple_SET_ITEM(pair, 1, value);
  Py_INCREF(pair);
  Py_XSETREF(it->pair, pair);
  return pair;
}

// True when the walk should run on a worker thread: the engine can, and
// the database holds more records than one chunk. Asked at the first fill.
// False with an exception set when the count failed (*ok false).
template <class E>
bool WantPump(Iter<E> *it, bool *ok) {
  *ok = true;
  if constexpr (!E::kWalkInThread) {
    return false;
  } else {
    uint64_t n = 0;
    *ok = RunRead(it->owner, [&](auto *) { return E::Count(it->owner, &n); });
    return *ok && n > kChunkRecords;
  }
}

// Fills the iterator's chunk from its walk on a worker thread, which the
// first fill starts. False with an exception set: kesh.error (EBADF) once
// the handle is closed, RuntimeError after a change, as the walk by keys
// does. The worker takes the handle's lock for itself (walk_pump.h): this
// thread waits for it with the lock released.
template <class E>
bool PumpFill(Iter<E> *it) {
  Handle<E> *h = it->owner;
  if (it->chunk == nullptr) {
    it->chunk = new (std::nothrow) Chunk();
    if (it->chunk == nullptr) {
      PyErr_NoMemory();
      return false;
    }
  }
  if (it->walk == 0) {
    it->walk = ++h->walks;
    it->changes = h->Changes();
  }
  const uint64_t changes = it->changes;
  const bool want_contents = it->kind != kKeys;
  bool refused = false;
  bool ok = RunRead(h, [&](auto *db) {
    if (changes != h->Changes()) return Outcome::Changed();
    if (it->pump == nullptr) {
      it->pump = new WalkPump(&E::WalkAll, db, &h->mu, want_contents, kChunkRecords, kChunkBytes);
      refused = !h->pumps.Add(it->pump);  // close() has begun
    }
    return Outcome::Ok();
  });
  if (!ok || refused) {
    if (it->pump != nullptr) WithoutGil([it] { it->pump->Stop(); });
    if (refused) Handle<E>::RaiseClosed(h);
    return false;
  }
  WalkPump::Result result = WalkPump::Result::kEnd;
  int code = 0;
  bool no_thread = false;
  WithoutGil([&] {
    try {
      result = it->pump->Next(it->chunk, &code);
    } catch (const std::system_error &) {
      no_thread = true;
    }
  });
  switch (result) {
    case WalkPump::Result::kMore:
    case WalkPump::Result::kEnd:
      break;
    case WalkPump::Result::kFailed:
      Handle<E>::RaiseFailure(h, code);
      return false;
    case WalkPump::Result::kNoMemory:
      PyErr_NoMemory();
      return false;
    case WalkPump::Result::kStopped:
      Handle<E>::RaiseClosed(h);  // only close() stops a walk still stepped
      return false;
    case WalkPump::Result::kLost:
      PyErr_SetString(PyExc_RuntimeError,
                      "the iterator was started before a fork: its walk is in the parent process");
      return false;
  }
  if (no_thread) {
    PyErr_SetString(PyExc_RuntimeError, "no thread could be started for the walk");
    return false;
  }
  it->at_end = result == WalkPump::Result::kEnd;
  return true;
}

// Fills a new batch from where the walk stands. False with an exception set.
// Called only by Fill.
template <class E>
bool IterFill(Iter<E> *it) {
  if constexpr (E::kWalkInThread) {
    if (it->pump != nullptr) return PumpFill(it);
    if (it->walk == 0) {
      bool ok;
      if (WantPump(it, &ok)) return PumpFill(it);
      if (!ok) return false;
    }
  }
  Handle<E> *h = it->owner;
  // Our own reference to the position, whose bytes are read with the GIL
  // released (no other thread steps the iterator meanwhile: Fill).
  PyObject *prev = it->position;
  Py_XINCREF(prev);
  datum prev_key = {nullptr, 0};
  if (prev != nullptr)
    prev_key = datum{PyBytes_AS_STRING(prev), static_cast<int>(PyBytes_GET_SIZE(prev))};
  Batch fresh;
  bool at_end = false;
  const bool want_contents = it->kind != kKeys;
  // The walk's number and the change count it starts from are set here,
  // with the GIL held, so that threads that share this iterator (and a
  // handle whose reads run in parallel) only read them without it. A change
  // that lands between this and the first step stops the walk at its next
  // fill, as one after it would.
  const bool first = it->walk == 0;
  if (first) {
    it->walk = ++h->walks;
    it->changes = h->Changes();
  }
  const uint64_t walk = it->walk, changes = it->changes;
  bool ok = RunRead(h, [&](auto *) {
    Outcome o;
    Block key;
    if (changes != h->Changes()) return Outcome::Changed();
    o = first ? E::First(h, walk, &key) : E::Next(h, walk, prev_key, &key);
    fresh.keys.reserve(kBatchRecords);
    if (want_contents) fresh.contents.reserve(kBatchRecords);
    size_t bytes = 0;
    while (o.kind == Outcome::kOk) {
      if (want_contents) {
        Block content;
        o = E::Fetch(h, key.get(), &content);
        if (o.kind == Outcome::kNotFound) {
          // Deleted since the walk found it, by a writer in another handle
          // or process: the walk goes on from it, without it.
          Block next;
          o = E::Next(h, walk, key.get(), &next);
          key.Swap(next);
          continue;
        }
        if (o.kind != Outcome::kOk) return o;
        bytes += static_cast<size_t>(content.size());
        fresh.contents.push_back(std::move(content));
      }
      bytes += static_cast<size_t>(key.size());
      fresh.keys.push_back(std::move(key));
      if (fresh.keys.size() >= kBatchRecords || bytes >= kBatchBytes) return Outcome::Ok();
      o = E::Next(h, walk, fresh.keys.back().get(), &key);
    }
    at_end = o.kind == Outcome::kNotFound;
    return at_end ? Outcome::Ok() : o;
  });
  Py_XDECREF(prev);
  if (!ok) return false;
  std::swap(*it->batch, fresh);
  it->at_end = at_end;
  return true;
}

// IterFill, marked: it releases the GIL, and a second thread stepping the
// same iterator meanwhile is refused (IterNext) instead of filling beside it.
template <class E>
bool Fill(Iter<E> *it) {
  it->filling = true;
  bool ok = IterFill(it);
  it->filling = false;
  return ok;
}

// A step served from the chunk a walk on a worker thread handed over.
template <class E>
PyObject *PumpNext(Iter<E> *it) {
  Chunk &c = *it->chunk;
  size_t i = c.next++;
  const uint32_t key_size = c.sizes[2 * i], content_size = c.sizes[2 * i + 1];
  const char *p = c.bytes.data() + c.offset;
  c.offset += size_t{key_size} + content_size;
  switch (it->kind) {
    case kKeys:
      return PyBytes_FromStringAndSize(p, key_size);
    case kValues:
      return PyBytes_FromStringAndSize(p + key_size, content_size);
    default: {
      PyObject *key = PyBytes_FromStringAndSize(p, key_size);
      if (key == nullptr) return nullptr;
      PyObject *value = PyBytes_FromStringAndSize(p + key_size, content_size);
      if (value == nullptr) {
        Py_DECREF(key);
        return nullptr;
      }
      return MakePair(it, key, value);
    }
  }
}

template <class E>
PyObject *IterNext(PyObject *op) {
  auto *it = reinterpret_cast<Iter<E> *>(op);
  if (it->filling) {
    // Another thread is filling this iterator with the GIL released; a
    // generator refuses the same way.
    PyErr_SetString(PyExc_ValueError, "iterator already executing");
    return nullptr;
  }
  if (it->done) return nullptr;
  if (it->chunk != nullptr) {
    Chunk &c = *it->chunk;
    if (!c.empty() && it->changes != it->owner->Changes()) {
      // As for a batch below: the next fill says what changed.
      c.Clear();
      it->at_end = false;
    }
    if (c.empty() && (it->at_end || !Fill(it) || c.empty())) {
      it->done = true;
      return nullptr;
    }
    return PumpNext(it);
  }
  Batch &batch = *it->batch;
  if (!batch.empty() && it->changes != it->owner->Changes()) {
    // Changed (or closed) since the batch was filled: drop it and let the
    // next fill say which, as a step without the batch would have.
    batch = Batch();
    it->at_end = false;
  }
  if (batch.empty()) {
    if (it->at_end || !Fill(it)) {
      it->done = true;  // StopIteration, or the error just raised
      return nullptr;
    }
    // The first fill may have started a walk on a worker thread.
    if (it->chunk != nullptr) {
      if (it->chunk->empty()) {
        it->done = true;
        return nullptr;
      }
      return PumpNext(it);
    }
    if (batch.empty()) {
      it->done = true;
      return nullptr;
    }
  }
  size_t i = batch.next++;
  // The key is made for every kind at the end of a batch: it is where the
  // next one starts.
  PyObject *key_obj = nullptr;
  if (it->kind != kValues || batch.empty()) {
    key_obj = batch.keys[i].ToBytes();
    if (key_obj == nullptr) return nullptr;
    Py_INCREF(key_obj);
    Py_XSETREF(it->position, key_obj);
  }
  switch (it->kind) {
    case kKeys:
      return key_obj;
    case kValues:
      Py_XDECREF(key_obj);
      return batch.contents[i].ToBytes();
    default: {
      PyObject *value = batch.contents[i].ToBytes();
      if (value == nullptr) {
        Py_DECREF(key_obj);
        return nullptr;
      }
      return MakePair(it, key_obj, value);
    }
  }
}

// ---- methods ----------------------------------------------------------------

// A METH_FASTCALL function for a PyMethodDef, whose member has the older
// signature; the cast through void (*)(void) is the one GCC takes without
// -Wcast-function-type.
template <class F>
PyCFunction Fast(F *f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// False with TypeError set unless NAME got MIN to MAX positional arguments.
inline bool CheckArgs(const char *name, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) {
  if (nargs >= min && nargs <= max) return true;
  PyErr_Format(PyExc_TypeError, "%s expected %zd to %zd arguments, got %zd", name, min, max,
               nargs);
  return false;
}

inline constexpr char kGetDoc[] =
    "get(key, default=None)\n--\n\n"
    "The value stored under key, or default when there is none.";

template <class E>
PyObject *Get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
  if (!CheckArgs("get", nargs, 1, 2)) return nullptr;
  DatumArg key;
  if (!key.Borrow(args[0], "key")) return nullptr;
  bool missing;
  PyObject *content = FetchBytes(AsHandle<E>(op), key, &missing);
  if (!missing) return content;
  PyObject *fallback = nargs > 1 ? args[1] : Py_None;
  Py_INCREF(fallback);
  return fallback;
}

inline constexpr char kSetDefaultDoc[] =
    "setdefault(key, default=b'')\n--\n\n"
    "The value stored under key; when there is none, stores default there\n"
    "first (a str is stored as UTF-8) and returns it as bytes. The lookup and\n"
    "the store are one step for other threads using the handle.";

template <class E>
PyObject *SetDefault(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
  if (!CheckArgs("setdefault", nargs, 1, 2)) return nullptr;
  Handle<E> *h = AsHandle<E>(op);
  DatumArg key, fallback;
  // What is stored and returned: the default as bytes.
  PyObject *stored;
  if (nargs < 2) {
    stored = PyBytes_FromStringAndSize("", 0);
  } else if (PyUnicode_Check(args[1])) {
    stored = PyUnicode_AsUTF8String(args[1]);
  } else {
    stored = args[1];
    Py_INCREF(stored);
  }
  if (stored == nullptr) return nullptr;
  if (!key.Borrow(args[0], "key") || !fallback.Borrow(stored, "value")) {
    Py_DECREF(stored);
    return nullptr;
  }
  if (!key.fits() || !fallback.fits()) {
    E::Raise(E::kTooLarge(!key.fits()), h->filename);
    Py_DECREF(stored);
    return nullptr;
  }
  Block content;
  Outcome got;
  bool ok = RunChange(h, [&](auto *) {
    Outcome o = E::Fetch(h, key.get(), &content);
    if (o.kind != Outcome::kNotFound) return o;
    o = E::Store(h, key.get(), fallback.get(), false);
    if (o.kind != Outcome::kOk) return o.kind == Outcome::kExists ? Outcome::Failed(E::kInternal) : o;
    h->Changed();
    return Outcome::NotFound();
  }, &got);
  if (!ok) {
    Py_DECREF(stored);
    return nullptr;
  }
  if (got.kind == Outcome::kOk) {
    Py_DECREF(stored);
    return content.ToBytes();
  }
  return stored;
}

inline constexpr char kPopDoc[] =
    "pop(key[, default])\n--\n\n"
    "Removes key and returns its value; when key is not stored, returns\n"
    "default, or raises KeyError without one.";

template <class E>
PyObject *Pop(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
  if (!CheckArgs("pop", nargs, 1, 2)) return nullptr;
  Handle<E> *h = AsHandle<E>(op);
  DatumArg key;
  if (!key.Borrow(args[0], "key")) return nullptr;
  Block content;
  Outcome got = Outcome::NotFound();
  if (key.fits() && !RunChange(h, [&](auto *) {
        Outcome o = E::Fetch(h, key.get(), &content);
        if (o.kind != Outcome::kOk) return o;
        o = E::Delete(h, key.get());
        if (o.kind == Outcome::kOk) h->Changed();
        return o.kind == Outcome::kNotFound ? Outcome::Failed(E::kInternal) : o;
      }, &got))
    return nullptr;
  if (got.kind == Outcome::kOk) return content.ToBytes();
  if (nargs > 1) {
    Py_INCREF(args[1]);
    return args[1];
  }
  PyErr_SetObject(PyExc_KeyError, args[0]);
  return nullptr;
}

inline constexpr char kPopItemDoc[] =
    "popitem()\n--\n\n"
    "Removes some (key, value) pair and returns it; KeyError when empty.";

template <class E>
PyObject *PopItem(PyObject *op, PyObject *) {
  Handle<E> *h = AsHandle<E>(op);
  Block key, content;
  Outcome got;
  if (!Run(h, [&](auto *) {
        Outcome o = E::First(h, ++h->walks, &key);
        if (o.kind != Outcome::kOk) return o;
        o = E::Fetch(h, key.get(), &content);
        if (o.kind == Outcome::kOk) o = E::Delete(h, key.get());
        if (o.kind == Outcome::kOk) h->Changed();
        return o.kind == Outcome::kNotFound ? Outcome::Failed(E::kInternal) : o;
      }, &got))
    return nullptr;
  if (got.kind == Outcome::kNotFound) {
    PyErr_SetString(PyExc_KeyError, "popitem(): the database is empty");
    return nullptr;
  }
  PyObject *k = key.ToBytes();
  PyObject *v = k != nullptr ? content.ToBytes() : nullptr;
  PyObject *pair = v != nullptr ? PyTuple_Pack(2, k, v) : nullptr;
  Py_XDECREF(k);
  Py_XDECREF(v);
  return pair;
}

inline constexpr char kClearDoc[] =
    "clear()\n--\n\n"
    "Deletes every record, in one step for other threads using the handle.\n"
    "Not atomic against a crash: a kill part way leaves some records.";

// Key bytes collected per round of clear(): the keys are gathered by a walk
// with no change in between (so the walk is defined), then deleted.
inline constexpr size_t kClearRoundBytes = 64u << 20;

template <class E>
PyObject *Clear(PyObject *op, PyObject *) {
  Handle<E> *h = AsHandle<E>(op);
  bool ok = Run(h, [&](auto *) {
    std::string keys;
    std::vector<int> sizes;
    for (;;) {
      keys.clear();
      sizes.clear();
      uint64_t walk = ++h->walks;
      Block key;
      Outcome o = E::First(h, walk, &key);
      while (o.kind == Outcome::kOk) {
        datum k = key.get();
        keys.append(k.dptr, static_cast<size_t>(k.dsize));
        sizes.push_back(k.dsize);
        if (keys.size() + sizeof(int) * sizes.size() >= kClearRoundBytes) break;
        Block next;
        o = E::Next(h, walk, k, &next);
        key.Swap(next);
      }
      if (o.kind == Outcome::kFailed) return o;
      if (sizes.empty()) return Outcome::Ok();
      h->Changed();
      size_t at = 0;
      for (int size : sizes) {
        o = E::Delete(h, datum{keys.data() + at, size});
        if (o.kind != Outcome::kOk)
          return o.kind == Outcome::kNotFound ? Outcome::Failed(E::kInternal) : o;
        at += static_cast<size_t>(size);
      }
    }
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

inline constexpr char kCloseDoc[] =
    "close()\n--\n\n"
    "Releases the handle and its lock on the file. Every change is already\n"
    "in the file. Later calls raise kesh.error (errno EBADF); closing again\n"
    "does nothing.";

template <class E>
PyObject *Close(PyObject *op, PyObject *) {
  Handle<E> *h = AsHandle<E>(op);
  WithoutGil([h] {
    // The walks on worker threads end first, with the lock released: each
    // worker may need it to leave its walk (walk_pump.h).
    h->pumps.StopAll();
    std::unique_lock<std::shared_mutex> hold(h->mu);
    if (h->db == nullptr) return;
    E::Close(h->db);
    h->db = nullptr;
    h->Changed();
  });
  Py_RETURN_NONE;
}

template <class E>
PyObject *Enter(PyObject *op, PyObject *) {
  if (!Run(AsHandle<E>(op), [](auto *) { return Outcome::Ok(); })) return nullptr;
  Py_INCREF(op);
  return op;
}

template <class E>
PyObject *Exit(PyObject *op, PyObject *const *, Py_ssize_t) {
  PyObject *r = Close<E>(op, nullptr);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_FALSE;
}

template <class E>
bool IsClosed(Handle<E> *h) {
  bool closed = false;
  WithoutGil([&] {
    std::unique_lock<std::shared_mutex> hold(h->mu);
    closed = h->db == nullptr;
  });
  return closed;
}

template <class E>
PyObject *GetClosed(PyObject *op, void *) {
  return PyBool_FromLong(IsClosed(AsHandle<E>(op)));
}

template <class E>
PyObject *Repr(PyObject *op) {
  Handle<E> *h = AsHandle<E>(op);
  PyObject *module = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(op)), "__module__");
  PyObject *name = module != nullptr
      ? PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(op)), "__qualname__")
      : nullptr;
  PyObject *r = nullptr;
  if (name != nullptr) {
    if (IsClosed(h))
      r = PyUnicode_FromFormat("<%S.%S %R closed>", module, name, h->filename);
    else
      r = PyUnicode_FromFormat("<%S.%S %R flag='%c'>", module, name, h->filename, h->flag);
  }
  Py_XDECREF(module);
  Py_XDECREF(name);
  return r;
}

}  // namespace kesh::python

#endif  // KESH_PYTHON_MAPPING_H
