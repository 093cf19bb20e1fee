// kesh.error and the ways the module raises it.
//
// kesh.error is an OSError: errno is a POSIX code (ENOENT, EACCES, ENOSPC,
// ...), strerror the library's own text, filename the name the handle was
// opened with, and `code` the library's code (kesh.ERR_*), or None when the
// library gave none (the two-file form reports errno alone; a closed handle
// never reached the library).
#ifndef KESH_PYTHON_ERRORS_H
#define KESH_PYTHON_ERRORS_H

#include <Python.h>

namespace kesh::python {

// Creates kesh.error and the ERR_* constants in MODULE; false on failure.
bool AddErrors(PyObject *module);

// The POSIX errno that stands for a native error code.
int ErrnoForCode(int code);

// A failure of the native interface: CODE is a KESH_ERR_* value.
void RaiseNative(int code, PyObject *filename);
// A failure reported through errno (the two-file form, the system).
void RaiseErrno(int error, PyObject *filename);
// A call on a handle that close() has released.
void RaiseClosed(PyObject *filename);

}  // namespace kesh::python

#endif  // KESH_PYTHON_ERRORS_H
