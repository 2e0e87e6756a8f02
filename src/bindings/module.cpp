// The _morvid extension module: creation and registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.2.18"); }

PyMethodDef module_functions[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe module's version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_morvid", "Morvid Python module", -1, module_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__morvid() { return PyModule_Create(&module_def); }
