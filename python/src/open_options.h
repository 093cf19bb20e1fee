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
};

// FLAG is one of "r", "w", "c", "n". False with ValueError set otherwise.
bool NativeOpenFlags(const char *flag, bool sync, NativeOpen *out);

// A two-file open: open(2) flags for dbm_open, applied to both files.
bool TwoFileOpenFlags(const char *flag, int *out);

}  // namespace kesh::python

#endif  // KESH_PYTHON_OPEN_OPTIONS_H
