// The one place that turns the open arguments of the Python API into the
// library's open flags. An option the library adds later (waiting for the
// writer's lock, readers beside a writer) is mapped here and nowhere else.
#ifndef KESH_PYTHON_OPEN_OPTIONS_H
#define KESH_PYTHON_OPEN_OPTIONS_H

#include <Python.h>

namespace kesh::python {

// A native open: the flags argument of kesh_open, and whether the file must
// exist already ('w', which the native interface has no flag for).
struct NativeOpen {
  int flags = 0;
  bool must_exist = false;
  bool writable = false;
  int wait_ms = 0;  // kesh_options.wait_ms: with KESH_OPEN_WAIT, 0 = for ever
};

// FLAG is one of "r", "w", "c", "n". False with ValueError set otherwise.
bool NativeOpenFlags(const char *flag, bool sync, NativeOpen *out);

// WAIT of kesh.open: False (or 0) fails at once when another handle writes
// the file; True waits as long as it takes; a number waits at most that
// many seconds. Only an open that may write waits: readers never do. False
// with TypeError or ValueError set for anything else.
bool NativeOpenWait(PyObject *wait, NativeOpen *how);

// A two-file open: open(2) flags for dbm_open, applied to both files.
bool TwoFileOpenFlags(const char *flag, int *out);

}  // namespace kesh::python

#endif  // KESH_PYTHON_OPEN_OPTIONS_H
