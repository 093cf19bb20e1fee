// The types of kesh._kesh and how the module adds them at import.
#ifndef KESH_PYTHON_MODULE_H
#define KESH_PYTHON_MODULE_H

#include <Python.h>

#include <initializer_list>
#include <vector>

#include "mapping.h"

namespace kesh::python {

bool AddNative(PyObject *module);
bool AddTwoFile(PyObject *module);

// Makes engine E's iterator type and its handle type, and adds the handle
// type to MODULE as NAME (QUALIFIED in full). The handle type has the
// mapping protocol and the methods every engine shares (mapping.h), then
// OWN, the engine's own methods. Called once per engine, at import: the
// tables live as long as the types. False with an exception set.
template <class E>
bool AddHandleType(PyObject *module, const char *name, const char *qualified, const char *doc,
                   newfunc make, std::initializer_list<PyMethodDef> own, const char *iter_name) {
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

  static std::vector<PyMethodDef> methods = {
      {"get", Fast(Get<E>), METH_FASTCALL, kGetDoc},
      {"setdefault", Fast(SetDefault<E>), METH_FASTCALL, kSetDefaultDoc},
      {"pop", Fast(Pop<E>), METH_FASTCALL, kPopDoc},
      {"popitem", PopItem<E>, METH_NOARGS, kPopItemDoc},
      {"clear", Clear<E>, METH_NOARGS, kClearDoc},
      {"close", Close<E>, METH_NOARGS, kCloseDoc},
      {"_iter_values", IterValues<E>, METH_NOARGS, nullptr},
      {"_iter_items", IterItems<E>, METH_NOARGS, nullptr},
      {"__enter__", Enter<E>, METH_NOARGS, nullptr},
      {"__exit__", Fast(Exit<E>), METH_FASTCALL, nullptr},
  };
  methods.insert(methods.end(), own.begin(), own.end());
  methods.push_back({nullptr, nullptr, 0, nullptr});
  static PyGetSetDef getset[] = {
      {"closed", GetClosed<E>, nullptr, "True once close() has run.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>(doc)},
      {Py_tp_new, reinterpret_cast<void *>(make)},
      {Py_tp_dealloc, reinterpret_cast<void *>(HandleDealloc<E>)},
      {Py_tp_repr, reinterpret_cast<void *>(Repr<E>)},
      {Py_tp_iter, reinterpret_cast<void *>(IterKeys<E>)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, getset},
      {Py_mp_subscript, reinterpret_cast<void *>(Subscript<E>)},
      {Py_mp_ass_subscript, reinterpret_cast<void *>(AssSubscript<E>)},
      {Py_mp_length, reinterpret_cast<void *>(Length<E>)},
      {Py_sq_contains, reinterpret_cast<void *>(Contains<E>)},
      {Py_nb_bool, reinterpret_cast<void *>(Bool<E>)},
      {0, nullptr},
  };
  static PyType_Spec handle_spec = {qualified, sizeof(Handle<E>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  PyObject *type = PyType_FromSpec(&handle_spec);
  if (type == nullptr) return false;
  if (PyModule_AddObject(module, name, type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace kesh::python

#endif  // KESH_PYTHON_MODULE_H
