// The types of kesh._kesh and how the module adds them at import.
#ifndef KESH_PYTHON_MODULE_H
#define KESH_PYTHON_MODULE_H

#include <Python.h>

#include "mapping.h"

namespace kesh::python {

bool AddNative(PyObject *module);
bool AddTwoFile(PyObject *module);

// Makes engine E's iterator type and its handle type from TYPE_SLOTS, and adds
// the handle type to MODULE as NAME. False with an exception set.
template <class E>
bool AddHandleType(PyObject *module, const char *name, PyType_Spec *type_slots,
                   const char *iter_name) {
  static PyType_Slot iter_slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void *>(IterDealloc<E>)},
      {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void *>(IterNext<E>)},
      {0, nullptr},
  };
  static PyType_Spec iter_spec = {iter_name, sizeof(Iter<E>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  iter_slots};
  iter_type<E> = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&iter_spec));
  if (iter_type<E> == nullptr) return false;
  PyObject *type = PyType_FromSpec(type_slots);
  if (type == nullptr) return false;
  if (PyModule_AddObject(module, name, type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace kesh::python

#endif  // KESH_PYTHON_MODULE_H
