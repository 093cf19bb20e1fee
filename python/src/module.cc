// kesh._kesh: the extension half of the kesh package.
#include <Python.h>

#include <kesh/kesh.h>

#include "errors.h"
#include "module.h"

namespace {

const char kModuleDoc[] =
    "The C types behind the kesh package; import kesh, not this module.";

// The size of -1 says the state lives in C++ globals, such as iter_type<E>, so the module does not
// support sub-interpreters.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kesh._kesh", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kesh(void) {
  PyObject *module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // Short-circuits at the first failing step, whose exception the import then raises.
  if (!kesh::python::AddErrors(module) || !kesh::python::AddNative(module) ||
      !kesh::python::AddTwoFile(module) ||
      PyModule_AddStringConstant(module, "library_version", kesh_version) != 0) {
    // Drops the only reference held here, so a half-filled module is not leaked.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
