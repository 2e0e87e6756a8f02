// The _morvid extension module: initialisation and registration.
//
// Importing runs PyInit__morvid only: it claims the module for the first
// interpreter that imports it, creates the module once per process and
// registers the classes, then the functions, in their fixed order. Nothing
// else happens at import (no thread, file, registry or pool).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bindings/backup_functions.h"
#include "bindings/brute_force.h"
#include "bindings/database.h"
#include "bindings/database_open.h"
#include "bindings/function.h"
#include "bindings/gil_release.h"
#include "bindings/ivf_index.h"
#include "bindings/ivf_pq_index.h"
#include "bindings/database_replication.h"
#include "bindings/metrics_functions.h"
#include "bindings/instance.h"
#include "bindings/push_functions.h"
#include "bindings/py_ref.h"
#include "bindings/runtime_profiles.h"
#include "bindings/types/backup_options.h"
#include "bindings/types/compression_options.h"
#include "bindings/types/edges.h"
#include "bindings/types/entries.h"
#include "bindings/types/enums.h"
#include "bindings/types/maintenance_options.h"
#include "bindings/types/metrics.h"
#include "bindings/types/open_options.h"
#include "bindings/types/pages.h"
#include "bindings/types/paths.h"
#include "bindings/types/prop_value.h"
#include "bindings/types/query_options.h"
#include "bindings/types/runtime_profile.h"
#include "bindings/types/stats.h"
#include "bindings/types/transfer_results.h"
#include "bindings/types/vector_options.h"
#include "platform/blocking_region.h"

namespace morvid::py {
namespace {

// The text that version() hands out; a static array, so the string_view it returns stays valid for
// the whole process.
constexpr const char kVersion[] = "0.2.18";

std::string_view version() { return kVersion; }

// Appends `name` to the module's __all__ (creating the list on first use)
// and sets the module attribute.
bool add_named(PyObject* module, PyObject* name, PyObject* value) {
  // A missing __all__ shows up as AttributeError and means this is the first registration; any
  // other lookup failure returns false with its exception still set.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    // The new list is attached before any append, so every later call finds it through the lookup
    // above and extends the same list.
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // An __all__ that is not a list, say a tuple set earlier, is refused with TypeError rather than
  // appended to.
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  // The name is listed first and the attribute set after; a failure at either step stops
  // registration with the exception of that call.
  if (PyList_Append(all.get(), name) < 0) return false;
  return PyObject_SetAttr(module, name, value) == 0;
}

template <class R>
bool add_class(PyObject* module) {
  // A null type stops registration at once. The exported name comes from the class definition,
  // which need not match the C++ type name.
  PyTypeObject* type = try_type_object<R>();
  if (!type) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString(class_name(class_def<R>())));
  return name && add_named(module, name.get(), reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef& def) {
  // PyModule_GetNameObject returns a new reference; wrapping it before the null check releases it
  // on every return path below.
  PyObject* module_name = PyModule_GetNameObject(module);
  PyRef module_name_ref = PyRef::steal(module_name);
  if (!module_name) return false;
  // The module object becomes the function's self and the module name its __module__, as for any
  // built-in function of a module.
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, module_name));
  if (!fn) return false;
  // The name is read back from the function, so the attribute and the __all__ entry use the name
  // held in the PyMethodDef.
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  return name && add_named(module, name.get(), fn.get());
}

// Classes in registration order. A class joins at its place when its
// subsystem lands; the numbers are the places in the full table.
bool register_classes(PyObject* m) {
  // Each && stops at the first class that fails, so the classes after it are not added and false
  // goes back to init_module; names enter __all__ in this order.
  return add_class<Database>(m)                      // 1
         && add_class<OpenOptions>(m)                // 2
         && add_class<RuntimeProfile>(m)             // 3
         && add_class<SyncMode>(m)                   // 4
         && add_class<SnapshotParseMode>(m)          // 5
         && add_class<CompressionOptions>(m)         // 6
         && add_class<SingleFileOptimizeOptions>(m)  // 7
         && add_class<VacuumOptions>(m)              // 8
         && add_class<ExportOptions>(m)              // 9
         && add_class<ImportOptions>(m)              // 10
         && add_class<StreamOptions>(m)              // 11
         && add_class<PaginationOptions>(m)          // 12
         && add_class<BackupOptions>(m)              // 13
         && add_class<RestoreOptions>(m)             // 14
         && add_class<OfflineBackupOptions>(m)       // 15
         && add_class<DbStats>(m)      // 16
         && add_class<CheckResult>(m)  // 17
         && add_class<CacheStats>(m)   // 18
         && add_class<CacheLayerMetrics>(m)          // 19
         && add_class<CacheMetrics>(m)               // 20
         && add_class<DataMetrics>(m)                // 21
         && add_class<MvccMetrics>(m)                // 22
         && add_class<PrimaryReplicationMetrics>(m)  // 23
         && add_class<ReplicaReplicationMetrics>(m)  // 24
         && add_class<ReplicationMetrics>(m)         // 25
         && add_class<MvccStats>(m)                  // 26
         && add_class<MemoryMetrics>(m)              // 27
         && add_class<MetricsSnapshot>(m)            // 28 DatabaseMetrics
         && add_class<HealthCheckEntry>(m)           // 29
         && add_class<HealthCheckResult>(m)          // 30
         && add_class<PropValue>(m)        // 31
         && add_class<Edge>(m)             // 32
         && add_class<FullEdge>(m)         // 33
         && add_class<NodeProp>(m)         // 34
         && add_class<NodeWithProps>(m)    // 35
         && add_class<EdgeWithProps>(m)    // 36
         && add_class<NodePage>(m)         // 37
         && add_class<EdgePage>(m)         // 38
         && add_class<ExportResult>(m)     // 39
         && add_class<ImportResult>(m)     // 40
         && add_class<BackupResult>(m)     // 41
         && add_class<TraversalResult>(m)  // 42
         && add_class<PathResult>(m)       // 43
         && add_class<PathEdge>(m)         // 44
         && add_class<IvfIndex>(m)         // 45
         && add_class<IvfPqIndex>(m)       // 46
         && add_class<IvfConfig>(m)      // 47
         && add_class<PqConfig>(m)       // 48
         && add_class<SearchOptions>(m)  // 49
         && add_class<SearchResult>(m)   // 50
         && add_class<IvfStats>(m);      // 51
}

// Functions in registration order, after the classes.
bool register_functions(PyObject* m) {
  // Same short-circuit as the classes. Each parameter list spells the Python names, with the text
  // after = as the default, e.g. collect_replication_log_transport_json takes max_frames=128 and
  // max_bytes=1048576; the three push functions come from their own definitions, which carry a
  // shared parameter list.
  return add_function(m, function<&open_database>("open_database", {"path", "options=None"}))         // 1
         && add_function(m, function<&recommended_safe_profile>("recommended_safe_profile", {}))  // 2
         && add_function(m, function<&recommended_balanced_profile>("recommended_balanced_profile", {}))  // 3
         && add_function(m, function<&recommended_reopen_heavy_profile>("recommended_reopen_heavy_profile", {}))  // 4
         && add_function(m, function<&collect_metrics>("collect_metrics", {"db"}))  // 5
         && add_function(m, function<&collect_replication_metrics_prometheus>(       // 6
                                "collect_replication_metrics_prometheus", {"db"}))
         && add_function(m, function<&collect_replication_metrics_otel_json>(  // 7
                                "collect_replication_metrics_otel_json", {"db"}))
         && add_function(m, function<&collect_replication_metrics_otel_protobuf>(  // 8
                                "collect_replication_metrics_otel_protobuf", {"db"}))
         && add_function(m, function<&collect_replication_snapshot_transport_json>(  // 9
                                "collect_replication_snapshot_transport_json", {"db", "include_data=False"}))
         && add_function(m, function<&collect_replication_log_transport_json>(  // 10
                                "collect_replication_log_transport_json",
                                {"db", "cursor=None", "max_frames=128", "max_bytes=1048576", "include_payload=True"}))
         && add_function(m, push_replication_metrics_otel_json_def())      // 11
         && add_function(m, push_replication_metrics_otel_protobuf_def())  // 12
         && add_function(m, push_replication_metrics_otel_grpc_def())      // 13
         && add_function(m, function<&health_check>("health_check", {"db"}))  // 14
         && add_function(m, function<&create_backup>("create_backup", {"db", "backup_path", "options=None"}))  // 15
         && add_function(m, function<&restore_backup>("restore_backup",  // 16
                                                      {"backup_path", "restore_path", "options=None"}))
         && add_function(m, function<&backup_info>("backup_info", {"backup_path"}))  // 17
         && add_function(m, function<&create_offline_backup>("create_offline_backup",  // 18
                                                             {"db_path", "backup_path", "options=None"}))
         && add_function(m, function<&version>("version", {}, "Get Morvid version"))  // 19
         && add_function(m, function<&brute_force_search>(                              // 20
                                "brute_force_search", {"vectors", "node_ids", "query", "k", "metric=None"},
                                "Perform brute-force search over all vectors"));
}

// Classes go in before functions; a false from either leaves init_module to release the partly
// filled module.
bool register_module(PyObject* module) { return register_classes(module) && register_functions(module); }

// No method table and no slots: every function is added by add_function, and a module without
// slots is built in one phase by PyModule_Create.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_morvid",
    "Morvid Python module",
    0,  // no per-module state; a later import in this interpreter calls PyInit again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module; -1 until then.
std::atomic<int64_t> g_claimed_interpreter{-1};
// The module object, created once per process.
PyObject* g_module = nullptr;

// Runs on each PyInit call: the blocking hooks are installed every time, before the interpreter
// check, and then the kept module is returned or a new one is built.
PyObject* init_module() {
  // The core's waits on other threads (a group commit's window and its
  // followers) let the other Python threads run: they may be the very
  // commits waited for. Ctrl-C ends them.
  install_blocking_hooks(&let_python_run, &resume_python, &python_interrupted, &held_lock_awaited);
  // A negative ID means the lookup failed with its exception set, so the import fails with that
  // exception.
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  // On the first import the exchange swaps -1 for this ID. A later import from the same
  // interpreter fails the exchange but reads back its own ID and goes on. From another one, e.g.
  // claimed by ID 0 and imported from ID 3, expected holds 0 and the import fails with
  // ImportError.
  int64_t expected = -1;
  if (!g_claimed_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "the _morvid module does not support sub-interpreters");
    return nullptr;
  }
  // A later import in the claiming interpreter returns the kept module with a new reference;
  // g_module holds its own reference for the life of the process.
  if (g_module) return Py_NewRef(g_module);
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  // On a registration failure the only reference is released when module goes out of scope, and
  // g_module stays null, so the next import builds the module afresh.
  if (!module || !register_module(module.get())) return nullptr;
  // release moves the creating reference into g_module; the caller gets a second one from
  // Py_NewRef.
  g_module = module.release();
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace morvid::py

// The entry point CPython looks up for _morvid; a null return fails the import and has to come
// with an exception set.
PyMODINIT_FUNC PyInit__morvid() {
  return morvid::py::guarded<PyObject*>(nullptr, [] { return morvid::py::init_module(); });
}
