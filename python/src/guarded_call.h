// One call into the library on behalf of a Python handle.
//
// Invariants every handle type keeps:
//   - the library runs with the GIL released and the handle's own lock held;
//     the lock is taken only while the GIL is not held, and nothing that may
//     run Python code (an allocation of a Python object, a decref) happens
//     while the lock is held. A thread waiting for the lock therefore never
//     holds the GIL, and the thread holding the lock never waits for it.
//   - a closed handle has a null `db`, read and changed only under the lock,
//     so a call racing with close() either runs first or finds it closed.
//   - `changes` is raised under the lock by every call that changes the
//     file; an iterator that finds it moved stops with RuntimeError, as a
//     dict's does, since the library does not define which keys a walk
//     continued after a change returns.
//
// The lock is a shared one. Changes and close hold it alone. Reads (fetch,
// membership, count, a walk's steps) share it when the engine's interface
// lets many threads read one handle at once (Handle::kParallelReads: the
// native one does; the two-file one keeps a position in the handle and
// runs one call at a time).
#ifndef KESH_PYTHON_GUARDED_CALL_H
#define KESH_PYTHON_GUARDED_CALL_H

#include <Python.h>

#include <cstdint>
#include <utility>
#include <mutex>
#include <new>
#include <shared_mutex>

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

// Runs fn(db) -> Outcome on the open handle h with the GIL released and h's
// lock held as LOCK holds it. Returns true with *out set to kOk, kNotFound
// or kExists; false with a Python exception set when h is closed
// (Handle::RaiseClosed), when fn answered kChanged (RuntimeError),
// kNoMemory, or kFailed (Handle::RaiseFailure, the one place a failure
// becomes kesh.error).
//
// Handle provides: std::shared_mutex mu; a pointer `db`, null once closed;
// static void RaiseClosed(Handle *); static void RaiseFailure(Handle *, int);
// static constexpr bool kParallelReads.
template <class Lock, class Handle, class Fn>
bool RunLocked(Handle *h, Fn &&fn, Outcome *out) {
  Outcome got;
  bool open = false;
  WithoutGil([&] {
    Lock hold(h->mu);
    if (h->db == nullptr) return;
    open = true;
    try {
      got = fn(h->db);
    } catch (const std::bad_alloc &) {
      got = Outcome{Outcome::kNoMemory, 0};
    }
  });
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
bool Run(Handle *h, Fn &&fn, Outcome *out = nullptr) {
  return RunLocked<std::unique_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out);
}

// A call that only reads: beside other reads where the engine allows it.
template <class Handle, class Fn>
bool RunRead(Handle *h, Fn &&fn, Outcome *out = nullptr) {
  if constexpr (Handle::kParallelReads)
    return RunLocked<std::shared_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out);
  else
    return RunLocked<std::unique_lock<std::shared_mutex>>(h, std::forward<Fn>(fn), out);
}

}  // namespace kesh::python

#endif  // KESH_PYTHON_GUARDED_CALL_H
