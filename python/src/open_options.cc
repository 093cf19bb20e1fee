#include "open_options.h"

#include <fcntl.h>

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
    case 'r': *out = {KESH_OPEN_READ, false, false}; break;
    case 'w': *out = {KESH_OPEN_CREATE, true, true}; break;
    case 'c': *out = {KESH_OPEN_CREATE, false, true}; break;
    case 'n': *out = {KESH_OPEN_NEW, false, true}; break;
    default: return false;
  }
  // A read-only handle changes nothing, so there is nothing to flush.
  if (sync && out->writable) out->flags |= KESH_OPEN_SYNC;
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
