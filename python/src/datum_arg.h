// Keys and contents handed to the library: the bytes of a bytes object, or
// the UTF-8 form of a str; any other type is a TypeError.
#ifndef KESH_PYTHON_DATUM_ARG_H
#define KESH_PYTHON_DATUM_ARG_H

#include <Python.h>

#include <climits>

#include <kesh/datum.h>

namespace kesh::python {

// Bytes borrowed from a Python object for one call. They stay valid while
// the object lives: a bytes object never changes, and a str keeps its UTF-8
// form cached until it dies. The caller holds the object across the call,
// so the library may read them with the GIL released.
class DatumArg {
 public:
  // False with TypeError (or UnicodeEncodeError for a str with lone
  // surrogates) set; ROLE names the argument in the message.
  bool Borrow(PyObject *obj, const char *role) {
    if (PyBytes_Check(obj)) {
      data_ = PyBytes_AS_STRING(obj);
      size_ = PyBytes_GET_SIZE(obj);
      return true;
    }
    if (PyUnicode_Check(obj)) {
      data_ = PyUnicode_AsUTF8AndSize(obj, &size_);
      return data_ != nullptr;
    }
    PyErr_Format(PyExc_TypeError, "kesh %s must be bytes or str, not %.100s", role,
                 Py_TYPE(obj)->tp_name);
    return false;
  }

  // A datum holds an int size; anything larger is beyond every limit of the
  // library, and the caller reports it as the library would a size it
  // refuses.
  bool fits() const { return size_ <= INT_MAX; }

  datum get() const { return datum{const_cast<char *>(data_), static_cast<int>(size_)}; }

 private:
  const char *data_ = nullptr;
  Py_ssize_t size_ = 0;
};

}  // namespace kesh::python

#endif  // KESH_PYTHON_DATUM_ARG_H
