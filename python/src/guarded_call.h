// One call into the library on behalf of a Python handle.
//
// Invariants every handle type keeps:
//   - the library runs with the handle's own lock held and the GIL
//     released, but for the short calls of a thread that is the only Python
//     thread (below). The lock is taken only while the GIL is not held, or
//     tried without waiting while it is; and nothing that may run Python
//     code (an allocation of a Python object, a decref) happens while the
//     lock is held. A thread waiting for the lock therefore never holds the
//     GIL, and the thread holding the lock never waits for it.
//   - a closed handle has a null `db`, read and changed only under the lock
//     (or by the only Python thread, holding the GIL: below), so a call
//     racing with close() either runs first or finds it closed.
//   - `changes` is raised by every call that changes the file, inside the
//     call; an iterator that finds it moved stops with RuntimeError, as a
//     dict's does, since the library does not define which keys a walk
//     continued after a change returns.
//
// The lock is a shared one. Changes and close hold it alone. Reads (fetch,
// membership, count, a walk's steps) share it when the engine's interface
// lets many threads read one handle at once (Handle::kParallelReads: the
// native one does; the two-file one keeps a position in the handle and
// runs one call at a time).
//
// Short calls. A call that does one record's work in the library (a fetch,
// a store or delete that flushes nothing, a count the file keeps) takes
// about a microsecond or less and waits for nothing. Letting the GIL go
// around it and taking it back costs about 30 ns in a loop that stays in
// the processor's caches, and more in one whose memory misses them (the
// GIL's atomic operations wait for the caller's pending stores), and gives
// nothing when no other thread could run meanwhile. When the
// calling thread is the only thread state of the only interpreter, no
// other thread can want the GIL, be inside a call on the handle, or start
// one before this thread lets the GIL go (a new Python thread is started by
// a thread holding the GIL); so the call keeps the GIL, and:
//   - with no walk of the handle on a worker thread (walk_pump.h), nothing
//     else can hold or want the handle's lock either, and the call runs
//     without it;
//   - with one, it tries the lock without waiting; only when the worker
//     holds it the other way does the call let the GIL go and wait for it.
// Whenever any other Python thread exists, every call lets the GIL go, so
// threads sharing a handle run in parallel as before. A foreign thread
// that registers itself (PyGILState_Ensure) during a short call holds
// nothing of the module's: it waits for the GIL until the call returns.
#ifndef KESH_PYTHON_GUARDED_CALL_H
#define KESH_PYTHON_GUARDED_CALL_H

#include <Python.h>

#include <cstdint>
#include <utility>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "walk_pump.h"

namespace kesh::python {

// What one call found. kFailed carries the code the handle type turns into
// kesh.error: the library's code for a native file, errno for a two-file one.
struct Outcome {
  enum Kind { kOk, kNotFound, kExists, kChanged, kNoMemory, kFailed };
  Kind kind = kOk;
  int code = 0;

  static Outcome Ok() { return {kOk, 0}; }
  static Outcome NotFound() { return {kNotFound, 0}; }
  static Outcome Exists() { return {kExists, 0}; }
  static Outcome Changed() { return {kChanged, 0}; }
  static Outcome Failed(int code) { return {kFailed, code}; }
};

// Runs fn() with the GIL released. For what needs no handle lock: an open
// before the handle is shared, a close in a deallocator.
template <class Fn>
void WithoutGil(Fn &&fn) {
  Py_BEGIN_ALLOW_THREADS
  fn();
  Py_END_ALLOW_THREADS
}

// True when the calling thread (which holds the GIL) is the only thread
// state of the only interpreter. Stays true until it lets the GIL go.
inline bool OnlyPythonThread() {
  PyThreadState *me = PyThreadState_Get();
  return PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)) == me &&
         PyThreadState_Next(me) == nullptr &&
         PyInterpreterState_Next(PyInterpreterState_Head()) == nullptr;
}

// How long a call may stay in the library: kShort for one record's work
// that cannot wait for anything (see Short calls above), kLong otherwise.
enum class Span { kShort, kLong };

// Runs fn(db) -> Outcome on the open handle h with the GIL released and h's
// lock held as LOCK holds it (or as a short call may, below). Returns true with *out set to kOk, kNotFound
// or kExists; false with a Python exception set when h is closed
// (Handle::RaiseClosed), when fn answered kChanged (RuntimeError),
// kNoMemory, or kFailed (Handle::RaiseFailure, the one place a failure
// becomes kesh.error).
//
// SPAN kShort lets the call keep the GIL when this is the only Python
// thread (Short calls above).
//
// Handle provides: std::shared_mutex mu; a pointer `db`, null once closed;
// PumpRegistry pumps; static void RaiseClosed(Handle *); static void
// RaiseFailure(Handle *, int); static constexpr bool kParallelReads.
template <class Lock, class Handle, class Fn>
bool RunLocked(Handle *h, Fn &&fn, Outcome *out, Span span) {
  Outcome got;
  bool open = false;
  auto call = [&] {
    if (h->db == nullptr) return;
    open = true;
    try {
      got = fn(h->db);
    } catch (const std::bad_alloc &) {
      got = Outcome{Outcome::kNoMemory, 0};
    }
  };
  bool done = false;
  if (span == Span::kShort && OnlyPythonThread()) {
    if (h->pumps.empty()) {
      call();
      done = true;
    } else if (Lock hold(h->mu, std::try_to_lock); hold.owns_lock()) {
      call();
      done = true;
    }
  }
  if (!done) {
    WithoutGil([&] {
      Lock hold(h->mu);
      call();
    });
  }
  if (!open) {
    Handle::RaiseClosed(h);
    return false;
  }
  switch (got.kind) {
    case Outcome::kChanged:
      PyErr_SetString(PyExc_RuntimeError, "the database changed during iteration");
      return false;
    case Outcome::kNoMemory:
      PyErr_NoMemory();
      return false;
    case Outcome::kFailed:
      Handle::RaiseFailure(h, got.code);
      return false;
    default:
      if (out != nullptr) *out = got;
      return true;
  }
}

// A call that may change the handle or the file: the lock alone.
template <class Handle, class Fn>
bool Run(Handle *h, Fn &&fn, Outcome *out = nullptr, Span span = Span::kLong) {
  return RunLocked<std::unique_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out, span);
}

// A call that only reads: beside other reads where the engine allows it.
template <class Handle, class Fn>
bool RunRead(Handle *h, Fn &&fn, Outcome *out = nullptr, Span span = Span::kLong) {
  if constexpr (Handle::kParallelReads)
    return RunLocked<std::shared_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out, span);
  else
    return RunLocked<std::unique_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out, span);
}

// One record's change: short unless the handle flushes every change to
// stable storage before the call returns (Handle::flushes), which waits
// for the disk.
template <class Handle, class Fn>
bool RunChange(Handle *h, Fn &&fn, Outcome *out = nullptr) {
  return Run(h, std::forward<Fn>(fn), out, h->flushes ? Span::kLong : Span::kShort);
}

// One record's read.
template <class Handle, class Fn>
bool RunLookup(Handle *h, Fn &&fn, Outcome *out = nullptr) {
  return RunRead(h, std::forward<Fn>(fn), out, Span::kShort);
}

}  // namespace kesh::python

#endif  // KESH_PYTHON_GUARDED_CALL_H
