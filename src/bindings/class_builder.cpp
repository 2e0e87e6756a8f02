/*
 * Turns a finished ClassDef into a Python heap type and supplies the fallback functions that the
 * builder installs as slots. create_type terminates the getset and method tables in place, then
 * hands the interpreter pointers into them, so the ClassDef must outlive the type. The vectorcall
 * override is set only after the type exists.
 */
#include "bindings/class_builder.h"

namespace morvid::py {

PyTypeObject* create_type(ClassDef& def) {
  // The tables end with a zeroed entry; they are finished here, once.
  if (!def.getsets.empty() && def.getsets.back().name) def.getsets.push_back({});
  if (!def.methods.empty() && def.methods.back().ml_name) def.methods.push_back({});
  // A copy, so def.slots keeps only the builder's own slots and a second call does not stack
  // another doc, getset or method entry.
  std::vector<PyType_Slot> slots = def.slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(def.doc.c_str())});
  if (!def.getsets.empty()) slots.push_back({Py_tp_getset, def.getsets.data()});
  if (!def.methods.empty()) slots.push_back({Py_tp_methods, def.methods.data()});
  // PyType_Spec reads slots up to this zero entry.
  slots.push_back({0, nullptr});

  PyType_Spec spec{def.spec_name.c_str(), def.basicsize, 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  // A failed creation returns null with the Python exception still set, for the caller to report.
  if (!type) return nullptr;
  // Calls of the class itself (not of Python subclasses) take the fast path.
  if (def.vectorcall) type->tp_vectorcall = def.vectorcall;
  return type;
}

const char* class_name(const ClassDef& def) { return def.name.c_str(); }

// Prints any pending exception before the process-level failure, so the interpreter's reason is
// not lost.
void type_object_failure(const char* name) {
  PyRef error = take_exception();
  if (error) display_exception(error.get());
  internal_failure(std::string("failed to create type object for ") + name);
}

namespace detail {

PyObject* no_constructor_new(PyTypeObject* subtype, PyObject*, PyObject*) {
  // PyType_GetName returns a new reference; when it fails, its own exception is left set and null
  // is still returned.
  PyRef name = PyRef::steal(PyType_GetName(subtype));
  if (name) PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace detail
}  // namespace morvid::py
