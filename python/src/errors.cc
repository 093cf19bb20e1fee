/*
 * Turns failures into a Python exception derived from OSError and publishes the library's codes as
 * module constants. AddErrors must succeed before anything is raised, since it creates the
 * exception type that Raise instantiates. The raising functions differ in where errno, text and
 * code come from, and meet in Raise, which leaves the exception set for the caller to return on.
 * They use Python objects throughout, so the GIL must be held.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>

#include <kesh/kesh.h>

namespace kesh::python {

namespace {

// Set once at import, read-only afterwards.
PyObject *error_type = nullptr;

struct CodeName {
  int code;
  const char *name;
};

// Only the constants' names come from this table. The errno is chosen separately in ErrnoForCode,
// where a code added here but not there becomes EINVAL.
const CodeName kCodes[] = {
    {KESH_ERR_NOMEM, "ERR_NOMEM"},
    {KESH_ERR_BLOCK_SIZE, "ERR_BLOCK_SIZE"},
    {KESH_ERR_OPEN, "ERR_OPEN"},
    {KESH_ERR_NO_FILE, "ERR_NO_FILE"},
    {KESH_ERR_ACCESS, "ERR_ACCESS"},
    {KESH_ERR_LOCKED, "ERR_LOCKED"},
    {KESH_ERR_NOT_KESH, "ERR_NOT_KESH"},
    {KESH_ERR_DAMAGED, "ERR_DAMAGED"},
    {KESH_ERR_READ_ONLY, "ERR_READ_ONLY"},
    {KESH_ERR_BAD_ARG, "ERR_BAD_ARG"},
    {KESH_ERR_EXISTS, "ERR_EXISTS"},
    {KESH_ERR_NOT_FOUND, "ERR_NOT_FOUND"},
    {KESH_ERR_KEY_SIZE, "ERR_KEY_SIZE"},
    {KESH_ERR_DATA_SIZE, "ERR_DATA_SIZE"},
    {KESH_ERR_DB_FULL, "ERR_DB_FULL"},
    {KESH_ERR_NO_SPACE, "ERR_NO_SPACE"},
    {KESH_ERR_FILE_SIZE, "ERR_FILE_SIZE"},
    {KESH_ERR_IO, "ERR_IO"},
    {KESH_ERR_FAILED, "ERR_FAILED"},
    {KESH_ERR_HASH_CLUSTER, "ERR_HASH_CLUSTER"},
    {KESH_ERR_OPTION, "ERR_OPTION"},
    {KESH_ERR_OPTION_VALUE, "ERR_OPTION_VALUE"},
    {KESH_ERR_VERSION, "ERR_VERSION"},
    {KESH_ERR_INTERNAL, "ERR_INTERNAL"},
    {KESH_ERR_NOT_REGULAR, "ERR_NOT_REGULAR"},
    {KESH_ERR_MOVED, "ERR_MOVED"},
    {KESH_ERR_BUSY, "ERR_BUSY"},
    {KESH_ERR_IN_BATCH, "ERR_IN_BATCH"},
    {KESH_ERR_NO_BATCH, "ERR_NO_BATCH"},
    {KESH_ERR_BATCH_FULL, "ERR_BATCH_FULL"},
};

const char kErrorDoc[] =
    "Raised for every failure of a kesh file (a missing key raises KeyError).\n"
    "\n"
    "An OSError: errno is the nearest POSIX code (ENOENT for a missing file,\n"
    "EWOULDBLOCK for a file another handle holds, ENOSPC, EIO, ...), strerror\n"
    "the library's text and filename the name the handle was opened with.\n"
    "code is the library's own code, one of the kesh.ERR_* constants, or None\n"
    "where the library gave only errno (the two-file form) or was not called\n"
    "(a closed handle, errno EBADF).";

void Raise(int error, const char *text, PyObject *filename, PyObject *code) {
  // OSError's constructor fills errno, strerror and filename from its positional arguments. A null
  // filename needs the two-argument call, because "O" cannot take a null pointer; the attribute
  // then reads None.
  PyObject *exc = filename != nullptr
                      ? PyObject_CallFunction(error_type, "isO", error, text, filename)
                      : PyObject_CallFunction(error_type, "is", error, text);
  if (exc == nullptr) return;
  // If setting the attribute fails, that failure's own exception stays set instead of this one.
  if (PyObject_SetAttrString(exc, "code", code) == 0)
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

}  // namespace

bool AddErrors(PyObject *module) {
  // Becomes a class attribute, so an instance that never had its own code set still reads None.
  PyObject *attrs = Py_BuildValue("{sO}", "code", Py_None);
  if (attrs == nullptr) return false;
  error_type = PyErr_NewExceptionWithDoc("kesh.error", kErrorDoc, PyExc_OSError, attrs);
  Py_DECREF(attrs);
  if (error_type == nullptr) return false;
  // PyModule_AddObject takes over one reference when it succeeds and none when it fails. The extra
  // one keeps error_type alive even if the module's attribute is deleted, and must be dropped by
  // hand on failure.
  Py_INCREF(error_type);
  if (PyModule_AddObject(module, "error", error_type) != 0) {
    Py_DECREF(error_type);
    return false;
  }
  for (const CodeName &c : kCodes)
    if (PyModule_AddIntConstant(module, c.name, c.code) != 0) return false;
  return true;
}

// Several codes can share an errno: KESH_ERR_FILE_SIZE and KESH_ERR_DB_FULL both give EFBIG, so
// only the exception's code attribute tells them apart.
int ErrnoForCode(int code) {
  // The two-file form's mapping for the codes both share, so that one
  // failure reads the same through either interface; EINVAL for what the
  // data or the file itself is (damage, a foreign file, a size limit).
  switch (code) {
    case KESH_ERR_NOMEM: return ENOMEM;
    case KESH_ERR_NO_FILE: return ENOENT;
    case KESH_ERR_NOT_FOUND: return ENOENT;
    case KESH_ERR_ACCESS: return EACCES;
    case KESH_ERR_LOCKED: return EWOULDBLOCK;
    case KESH_ERR_BUSY: return EBUSY;
    case KESH_ERR_READ_ONLY: return EPERM;
    case KESH_ERR_EXISTS: return EEXIST;
    case KESH_ERR_NO_SPACE: return ENOSPC;
    case KESH_ERR_FILE_SIZE: return EFBIG;
    case KESH_ERR_DB_FULL: return EFBIG;
    case KESH_ERR_NOT_REGULAR: return EINVAL;
    case KESH_ERR_OPEN:
    case KESH_ERR_IO:
    case KESH_ERR_FAILED:
    case KESH_ERR_INTERNAL: return EIO;
    default: return EINVAL;
  }
}

// Takes the code as an argument rather than reading kesh_errno, so later library calls cannot
// change what is reported. If the integer cannot be made, Python's own error is left set.
void RaiseNative(int code, PyObject *filename) {
  PyObject *py_code = PyLong_FromLong(code);
  if (py_code == nullptr) return;
  Raise(ErrnoForCode(code), kesh_strerror(code), filename, py_code);
  Py_DECREF(py_code);
}

void RaiseErrno(int error, PyObject *filename) {
  Raise(error, std::strerror(error), filename, Py_None);
}

// No library call is behind this failure, so errno and text are fixed here and code is None.
void RaiseClosed(PyObject *filename) {
  Raise(EBADF, "The database is closed", filename, Py_None);
}

}  // namespace kesh::python
