#include "open_options.h"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <kesh/kesh.h>

namespace kesh::python {

namespace {

// The flag's letter, or 0 (ValueError set) when it is not one of the four.
char FlagLetter(const char *flag) {
  if (std::strlen(flag) == 1 && std::strchr("rwcn", flag[0]) != nullptr) return flag[0];
  PyErr_Format(PyExc_ValueError, "flag must be 'r', 'w', 'c' or 'n', not '%.20s'", flag);
  return 0;
}

}  // namespace

bool NativeOpenFlags(const char *flag, bool sync, NativeOpen *out) {
  switch (FlagLetter(flag)) {
    case 'r': *out = {KESH_OPEN_READ, false, false, 0}; break;
    case 'w': *out = {KESH_OPEN_CREATE, true, true, 0}; break;
    case 'c': *out = {KESH_OPEN_CREATE, false, true, 0}; break;
    case 'n': *out = {KESH_OPEN_NEW, false, true, 0}; break;
    default: return false;
  }
  // A read-only handle changes nothing, so there is nothing to flush.
  if (sync && out->writable) out->flags |= KESH_OPEN_SYNC;
  return true;
}

bool NativeOpenWait(PyObject *wait, NativeOpen *how) {
  if (PyBool_Check(wait)) {
    if (wait == Py_True && how->writable) how->flags |= KESH_OPEN_WAIT;  // wait_ms 0: for ever
    return true;
  }
  if (!PyLong_Check(wait) && !PyFloat_Check(wait)) {
    PyErr_Format(PyExc_TypeError, "wait must be a bool or a number of seconds, not %.100s",
                 Py_TYPE(wait)->tp_name);
    return false;
  }
  const double seconds = PyFloat_AsDouble(wait);
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (!(seconds >= 0)) {  // negative, or NaN
    PyErr_SetString(PyExc_ValueError, "wait must not be negative");
    return false;
  }
  if (seconds == 0 || !how->writable) return true;
  // Whole milliseconds, at least one (0 would mean for ever), at most an
  // int's worth (about 24 days: longer is for ever in all but name).
  const double ms = std::ceil(seconds * 1000.0);
  how->flags |= KESH_OPEN_WAIT;
  how->wait_ms = ms >= static_cast<double>(INT_MAX) ? 0 : std::max(1, static_cast<int>(ms));
  return true;
}

bool TwoFileOpenFlags(const char *flag, int *out) {
  switch (FlagLetter(flag)) {
    case 'r': *out = O_RDONLY; return true;
    case 'w': *out = O_RDWR; return true;
    case 'c': *out = O_RDWR | O_CREAT; return true;
    case 'n': *out = O_RDWR | O_CREAT | O_TRUNC; return true;
    default: return false;
  }
}

}  // namespace kesh::python
