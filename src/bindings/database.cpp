// The Database class: lifecycle (creation, close, context manager,
// properties) and its method table, in the class's fixed order. Entries that
// later subsystems bring are marked at their places; each joins the chain
// there.
#include "bindings/database.h"

#include <cmath>

#include "bindings/class_builder.h"
#include "bindings/database_batches.h"
#include "bindings/database_cache.h"
#include "bindings/database_doc.h"
#include "bindings/database_edges.h"
#include "bindings/database_maintenance.h"
#include "bindings/database_names.h"
#include "bindings/database_nodes.h"
#include "bindings/database_open.h"
#include "bindings/database_props.h"
#include "bindings/database_queries.h"
#include "bindings/database_replication.h"
#include "bindings/database_transfer.h"
#include "bindings/database_tx.h"
#include "bindings/database_upserts.h"
#include "bindings/database_vectors.h"

namespace morvid::py {

// Returned once the engine slot is empty. Because it yields a std::unexpected, any accessor can
// return it directly as its PyResult error, whatever that PyResult's value type is.
std::unexpected<PyErrorSet> raise_closed() { return raise_runtime_error("Database is closed"); }

// Used by with_core, with_engine, the exclusive variant and is_open whenever the object's fork
// generation differs from the current one. Such calls fail without waiting on db.lock.
std::unexpected<PyErrorSet> raise_other_process() {
  // The message asks the user to reopen the file in this process, because the inherited object
  // cannot be made usable in the child.
  return raise_runtime_error(
      "Database was opened by another process (this process was forked from it); "
      "open the database again in this process");
}

// Shared by the constructor and the other paths that already hold an opened engine. The new
// instance takes the engine into its slot, and PyRef::steal takes ownership of the fresh reference
// that emplace_instance returns.
PyResult<PyRef> database_from_engine(PyTypeObject* type, std::unique_ptr<Engine> engine) {
  // On failure `engine` still owns the database and drops it on return.
  PyRef object = PyRef::steal(emplace_instance<Database>(type, std::move(engine)));
  // A null object means instance creation failed with a Python exception already set; error_set()
  // carries that failure up to the caller.
  if (!object) return error_set();
  // On success the caller receives the only reference, and the Database inside starts open with
  // its generation stamped at construction.
  return object;
}

namespace {

// Database(path, options=None), for the class and its subclasses.
PyResult<PyRef> construct(PyTypeObject* type, std::string_view path, std::optional<OpenOptions> options) {
  // open_engine reports a failed open as an already-set Python error. No Database object exists
  // yet, so a failed open leaves nothing to close.
  PyResult<std::unique_ptr<Engine>> engine = open_engine(path, options);
  // Forward the open failure unchanged; nothing else has been allocated at this point.
  if (!engine) return error_set();
  // `type` is the class actually being instantiated, so a Python subclass of Database gets an
  // instance of itself rather than of the base class.
  return database_from_engine(type, std::move(*engine));
}

// The close routine shared by close, __exit__ and
// close_with_checkpoint_if_wal_over. The engine is taken out of its slot
// before its close runs, so the object is closed whatever the outcome.
PyStatus close_core(const Database& db, std::optional<double> threshold) {
  // This check comes before any lock operation, so a forked child can close and free its copy of
  // the engine even when the inherited lock can never be acquired.
  if (opened_in_other_process(db)) {
    // Releases this process's memory only: nothing is written or unlocked
    // and no thread is waited for (the engine's release sees where it is).
    // No lock: a thread of the parent may have held it at the fork, and no
    // other call gets this far here; the interpreter lock keeps two closes
    // apart.
    std::unique_ptr<Engine> inherited = std::move(db.engine);
    // Returning success lets `with` blocks and close() in the child finish without raising. The
    // slot is now empty, although later calls in the child already stop at the fork check before
    // looking at it.
    return {};
  }
  // The exclusive guard waits until every shared holder, meaning any method body running through
  // with_core or with_engine, has released the lock. Only then can no body still be using the
  // engine when it is taken out.
  DbLock::ExclusiveGuard guard(db.lock);
  // An interrupted wait leaves the engine in its slot and untouched, so the database stays open
  // and close can be retried.
  if (!guard.held()) return raise_interrupted();
  // A poisoned lock refuses the close and also leaves the engine in place. This check must come
  // before the move so a poisoned object is never half closed.
  if (db.lock.poisoned()) return raise_poisoned();
  // The exclusive guard stays held through Engine::close, including the checkpoint that runs with
  // the interpreter lock released. Other threads calling methods meanwhile wait on db.lock, and
  // each finds the slot empty once it gets in.
  std::unique_ptr<Engine> engine = std::move(db.engine);
  // A second close finds the slot already empty and succeeds without doing anything. For example,
  // `with db: db.close()` closes once, and __exit__'s close then returns normally.
  if (!engine) return {};
  // With a threshold it may checkpoint first: long work, as checkpoint()'s.
  Status closed = threshold ? letting_python_run([&] { return Engine::close(std::move(engine), threshold); })
                            : Engine::close(std::move(engine), threshold);
  // db_result turns a failed Status into a raised Python error built from this message template,
  // and success into an empty PyStatus. Either way the slot was emptied before Engine::close ran.
  return db_result(std::move(closed), "Failed to close: {}");
}

// Passes no threshold, so Engine::close is asked for no checkpoint and runs with the interpreter
// lock held.
PyStatus close(const Database& db) { return close_core(db, std::nullopt); }

// The threshold is handed to Engine::close as given, and any check of its value is left to that
// call. Because a threshold is present, the close runs inside letting_python_run so other Python
// threads keep going.
PyStatus close_with_checkpoint_if_wal_over(const Database& db, double threshold) {
  // Same locking, poisoning and fork rules as close; only the threshold argument differs.
  return close_core(db, threshold);
}

// Returns self with a new reference, so `with Database(path) as db` binds the very same object. It
// does not check whether the database is open.
PyObject* enter(PyObject* self) { return Py_NewRef(self); }

// The three exception arguments are ignored; the close is identical to close(). If the close
// fails, __exit__ raises that error, which replaces any exception leaving the with-block.
PyResult<bool> exit(const Database& db, PyObject*, PyObject*, PyObject*) {
  // A close that is already done, or one running in a forked child, succeeds here, so leaving the
  // block never fails for either reason.
  PyStatus closed = close_core(db, std::nullopt);
  // Propagate a close failure, such as an interrupted wait or a poisoned lock, as a raised
  // exception.
  if (!closed) return error_set();
  // Returning false tells Python not to suppress an exception raised inside the with-block.
  return false;
}

// Unlike the other getters this answers False on a closed database instead of raising. It still
// raises in a forked child and on a poisoned lock.
PyResult<bool> is_open(const Database& db) {
  // A forked child gets an error here, not False, because its object was never closed, only
  // inherited.
  if (opened_in_other_process(db)) return raise_other_process();
  // Taking the lock shared means this waits for a close in progress, so the answer reflects the
  // slot after that close has either finished or been refused.
  DbLock::SharedGuard guard(db.lock);
  // An interrupted wait yields no answer at all; the getter raises instead.
  if (!guard.held()) return raise_interrupted();
  // A poisoned lock is reported before the slot is read, matching with_core's order of checks.
  if (db.lock.poisoned()) return raise_poisoned();
  // True from construction until close moves the engine out.
  return db.engine != nullptr;
}

// The path as text; bytes that are not UTF-8 become U+FFFD.
PyResult<PyRef> path(const Database& db) {
  // with_core raises for a closed database, so reading `path` after close raises rather than
  // returning a stale value. The path comes out as a std::string copy.
  PyResult<std::string> text = with_core(db, [&](SingleFileDB& core) -> PyResult<std::string> { return core.path(); });
  // Errors from with_core, such as closed, poisoned, interrupted or other-process, pass through
  // unchanged.
  if (!text) return error_set();
  // Decoding happens after with_core has returned, so no database lock is held while the Python
  // string is built. The size is cast because the C API takes a Py_ssize_t.
  PyRef result = PyRef::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
  // A null result means the string could not be created, with the Python error already set by the
  // C API.
  if (!result) return error_set();
  // Ownership of the new string passes to the caller through the PyRef.
  return result;
}

// Read under the shared lock like any other method body; it raises on a closed database instead of
// reporting a stale flag.
PyResult<bool> read_only(const Database& db) {
  // The bool is copied out of the lambda, so nothing refers to the core after the lock is
  // released.
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> { return core.read_only(); });
}

}  // namespace

// The specialization through which the module obtains the Database type's definition, covering
// constructor, methods and getters.
template <>
ClassDef& class_def<Database>() {
  namespace m = methods;
  // A function-local static is built on the first call only; C++ makes that first initialization
  // safe across threads, and later calls return the same ClassDef. The order of the builder calls
  // is the order of the class's method table. The constructor routes Database(path, options) and
  // its subclasses through construct, and each argument name carrying "=None" or another default
  // marks that parameter as optional.
  static ClassDef& def =
      ClassBuilder<Database>("Database", kDatabaseDoc)
          .constructor<&construct>({"path", "options=None"})
          .static_method<&open_database>("open", {"path", "options=None"})                      // 1
          .method<&close>("close", {})                                                          // 2
          .method<&close_with_checkpoint_if_wal_over>("close_with_checkpoint_if_wal_over", {"threshold"})  // 3
          .method<&enter>("__enter__", {})                                                      // 4
          .method<&exit>("__exit__", {"_exc_type=None", "_exc_value=None", "_traceback=None"})  // 5
          .getter<&is_open>("is_open")                                                          // 6
          .getter<&path>("path")                                                                // 7
          .getter<&read_only>("read_only")                                                      // 8
          .method<&m::begin>("begin", {"read_only=None"})                                       // 9
          .method<&m::begin_bulk>("begin_bulk", {}, "Begin a bulk-load transaction (fast path, MVCC disabled)")
          .method<&m::commit>("commit", {})                    // 11
          .method<&m::rollback>("rollback", {})                // 12
          .method<&m::has_transaction>("has_transaction", {})  // 13
          .method<&m::commit_with_token>(                      // 14
              "commit_with_token", {},
              "Commit and return replication commit token (e.g. \"2:41\") when available.")
          .method<&m::wait_for_token>(  // 15
              "wait_for_token", {"token", "timeout_ms"},
              "Wait until this DB has observed at least the provided commit token.")
          .method<&m::primary_replication_status>(  // 16
              "primary_replication_status", {}, "Primary replication status dictionary when role=primary, else None.")
          .method<&m::replica_replication_status>(  // 17
              "replica_replication_status", {}, "Replica replication status dictionary when role=replica, else None.")
          .method<&m::primary_promote_to_next_epoch>(  // 18
              "primary_promote_to_next_epoch", {}, "Promote this primary to the next replication epoch.")
          .method<&m::primary_report_replica_progress>(  // 19
              "primary_report_replica_progress", {"replica_id", "epoch", "applied_log_index"},
              "Report replica progress cursor to primary.")
          .method<&m::primary_run_retention>(  // 20
              "primary_run_retention", {}, "Run primary retention and return (pruned_segments, retained_floor).")
          .method<&m::export_replication_snapshot_transport_json>(  // 21
              "export_replication_snapshot_transport_json", {"include_data=False"},
              "Export latest primary snapshot metadata and optional bytes as transport JSON.")
          .method<&m::export_replication_log_transport_json>(  // 22
              "export_replication_log_transport_json",
              {"cursor=None", "max_frames=128", "max_bytes=1048576", "include_payload=True"},
              "Export primary replication log page (cursor + limits) as transport JSON.")
          .method<&m::replica_bootstrap_from_snapshot>(  // 23
              "replica_bootstrap_from_snapshot", {}, "Bootstrap replica state from source snapshot.")
          .method<&m::replica_catch_up_once>(  // 24
              "replica_catch_up_once", {"max_frames"}, "Pull and apply at most max_frames frames on replica.")
          .method<&m::replica_reseed_from_snapshot>(  // 25
              "replica_reseed_from_snapshot", {}, "Force a replica reseed from source snapshot.")
          .method<&m::create_node>("create_node", {"key=None"})      // 26
          .method<&m::delete_node>("delete_node", {"node_id"})      // 27
          .method<&m::node_exists>("node_exists", {"node_id"})      // 28
          .method<&m::get_node_by_key>("get_node_by_key", {"key"})                          // 29
          .method<&m::get_node_key>("get_node_key", {"node_id"})                            // 30
          .method<&m::list_nodes>("list_nodes", {})                                         // 31
          .method<&m::count_nodes>("count_nodes", {})                                       // 32
          .method<&m::list_nodes_with_prefix>("list_nodes_with_prefix", {"prefix"})         // 33
          .method<&m::count_nodes_with_prefix>("count_nodes_with_prefix", {"prefix"})       // 34
          .method<&m::batch_create_nodes>("batch_create_nodes", {"input_nodes"})  // 35
          .method<&m::create_nodes_batch>("create_nodes_batch", {"keys"},         // 36
                                          "Create multiple nodes in a single WAL record (fast path)")
          .method<&m::add_edges_batch>("add_edges_batch", {"edges"},  // 37
                                       "Add multiple edges in a single WAL record (fast path)")
          .method<&m::add_edges_with_props_batch>("add_edges_with_props_batch", {"edges"},  // 38
                                                  "Add multiple edges with props in a single WAL record (fast path)")
          .method<&m::upsert_node>("upsert_node", {"key", "props"})                  // 39
          .method<&m::upsert_node_by_id>("upsert_node_by_id", {"node_id", "props"})  // 40
          .method<&m::add_edge>("add_edge", {"src", "etype", "dst"})                 // 41
          .method<&m::add_edge_by_name>("add_edge_by_name", {"src", "etype_name", "dst"})  // 42
          .method<&m::delete_edge>("delete_edge", {"src", "etype", "dst"})                 // 43
          .method<&m::upsert_edge>("upsert_edge", {"src", "etype", "dst", "props"})        // 44
          .method<&m::edge_exists>("edge_exists", {"src", "etype", "dst"})                 // 45
          .method<&m::get_out_edges>("get_out_edges", {"node_id"})                         // 46
          .method<&m::get_in_edges>("get_in_edges", {"node_id"})                           // 47
          .method<&m::get_out_degree>("get_out_degree", {"node_id"})                       // 48
          .method<&m::get_in_degree>("get_in_degree", {"node_id"})                         // 49
          .method<&m::count_edges>("count_edges", {})                                      // 50
          .method<&m::count_edges_by_type>("count_edges_by_type", {"etype"})               // 51
          .method<&m::list_edges>("list_edges", {"etype=None"})                            // 52
          .method<&m::set_node_prop>("set_node_prop", {"node_id", "key_id", "value"})                   // 53
          .method<&m::set_node_prop_by_name>("set_node_prop_by_name", {"node_id", "key_name", "value"})  // 54
          .method<&m::get_node_prop>("get_node_prop", {"node_id", "key_id"})                            // 55
          .method<&m::delete_node_prop>("delete_node_prop", {"node_id", "key_id"})                      // 56
          .method<&m::get_node_props>("get_node_props", {"node_id"})                                    // 57
          .method<&m::set_edge_prop>("set_edge_prop", {"src", "etype", "dst", "key_id", "value"})  // 58
          .method<&m::set_edge_prop_by_name>("set_edge_prop_by_name",                              // 59
                                             {"src", "etype", "dst", "key_name", "value"})
          .method<&m::get_edge_prop>("get_edge_prop", {"src", "etype", "dst", "key_id"})        // 60
          .method<&m::delete_edge_prop>("delete_edge_prop", {"src", "etype", "dst", "key_id"})  // 61
          .method<&m::get_edge_props>("get_edge_props", {"src", "etype", "dst"})                // 62
          .method<&m::get_node_prop_string>("get_node_prop_string", {"node_id", "key_id"})  // 63
          .method<&m::get_node_prop_int>("get_node_prop_int", {"node_id", "key_id"})        // 64
          .method<&m::get_node_prop_float>("get_node_prop_float", {"node_id", "key_id"})    // 65
          .method<&m::get_node_prop_bool>("get_node_prop_bool", {"node_id", "key_id"})      // 66
          .method<&m::get_or_create_label>("get_or_create_label", {"name"})                 // 67
          .method<&m::get_label_id>("get_label_id", {"name"})                               // 68
          .method<&m::get_label_name>("get_label_name", {"id"})                             // 69
          .method<&m::get_or_create_etype>("get_or_create_etype", {"name"})                 // 70
          .method<&m::get_etype_id>("get_etype_id", {"name"})                               // 71
          .method<&m::get_etype_name>("get_etype_name", {"id"})                             // 72
          .method<&m::get_or_create_propkey>("get_or_create_propkey", {"name"})             // 73
          .method<&m::get_propkey_id>("get_propkey_id", {"name"})                           // 74
          .method<&m::get_propkey_name>("get_propkey_name", {"id"})                         // 75
          .method<&m::define_label>("define_label", {"name"})                               // 76
          .method<&m::add_node_label>("add_node_label", {"node_id", "label_id"})            // 77
          .method<&m::add_node_label_by_name>("add_node_label_by_name", {"node_id", "label_name"})  // 78
          .method<&m::remove_node_label>("remove_node_label", {"node_id", "label_id"})              // 79
          .method<&m::node_has_label>("node_has_label", {"node_id", "label_id"})                    // 80
          .method<&m::get_node_labels>("get_node_labels", {"node_id"})                              // 81
          .method<&m::set_node_vector>("set_node_vector", {"node_id", "prop_key_id", "vector"})  // 82
          .method<&m::get_node_vector>("get_node_vector", {"node_id", "prop_key_id"})            // 83
          .method<&m::delete_node_vector>("delete_node_vector", {"node_id", "prop_key_id"})      // 84
          .method<&m::has_node_vector>("has_node_vector", {"node_id", "prop_key_id"})            // 85
          .method<&m::traverse_out>("traverse_out", {"node_id", "etype=None"})                      // 86
          .method<&m::traverse_out_with_keys>("traverse_out_with_keys", {"node_id", "etype=None"})  // 87
          .method<&m::traverse_out_count>("traverse_out_count", {"node_id", "etype=None"})          // 88
          .method<&m::traverse_in>("traverse_in", {"node_id", "etype=None"})                        // 89
          .method<&m::traverse_in_with_keys>("traverse_in_with_keys", {"node_id", "etype=None"})    // 90
          .method<&m::traverse_in_count>("traverse_in_count", {"node_id", "etype=None"})            // 91
          .method<&m::traverse_multi>("traverse_multi", {"start_ids", "steps"})                     // 92
          .method<&m::traverse_multi_count>("traverse_multi_count", {"start_ids", "steps"})         // 93
          .method<&m::traverse>("traverse", {"node_id", "max_depth", "etype=None", "min_depth=None",  // 94
                                             "direction=None", "unique=None"})
          .method<&m::find_path_bfs>("find_path_bfs",  // 95
                                     {"source", "target", "etype=None", "max_depth=None", "direction=None"})
          .method<&m::find_path_dijkstra>("find_path_dijkstra",  // 96
                                          {"source", "target", "etype=None", "max_depth=None", "direction=None"})
          .method<&m::has_path>("has_path",  // 97
                                {"source", "target", "etype=None", "max_depth=None", "direction=None"})
          .method<&m::reachable_nodes>("reachable_nodes", {"source", "max_depth", "etype=None"})  // 98
          .method<&m::checkpoint>("checkpoint", {})                        // 99
          .method<&m::background_checkpoint>("background_checkpoint", {})  // 100
          .method<&m::should_checkpoint>("should_checkpoint", {"threshold=0.5"})  // 101
          .method<&m::optimize>("optimize", {"options=None"}, kOptimizeDoc)       // 102
          .method<&m::vacuum>("vacuum", {"shrink_wal=True", "min_wal_size=None"})  // 103
          .method<&m::stats>("stats", {})                                          // 104
          .method<&m::check>("check", {})                                          // 105
          .method<&m::cache_is_enabled>("cache_is_enabled", {})                           // 106
          .method<&m::cache_invalidate_node>("cache_invalidate_node", {"node_id"})        // 107
          .method<&m::cache_invalidate_edge>("cache_invalidate_edge", {"src", "etype", "dst"})  // 108
          .method<&m::cache_invalidate_key>("cache_invalidate_key", {"key"})              // 109
          .method<&m::cache_clear>("cache_clear", {})                                     // 110
          .method<&m::cache_clear_query>("cache_clear_query", {})                         // 111
          .method<&m::cache_clear_key>("cache_clear_key", {})                             // 112
          .method<&m::cache_clear_property>("cache_clear_property", {})                   // 113
          .method<&m::cache_clear_traversal>("cache_clear_traversal", {})                 // 114
          .method<&m::cache_stats>("cache_stats", {})                                     // 115
          .method<&m::cache_reset_stats>("cache_reset_stats", {})                         // 116
          .method<&m::stream_nodes>("stream_nodes", {"options=None"})                     // 117
          .method<&m::stream_nodes_with_props>("stream_nodes_with_props", {"options=None"})  // 118
          .method<&m::stream_edges>("stream_edges", {"options=None"})                     // 119
          .method<&m::stream_edges_with_props>("stream_edges_with_props", {"options=None"})  // 120
          .method<&m::get_nodes_page>("get_nodes_page", {"options=None"})                 // 121
          .method<&m::get_edges_page>("get_edges_page", {"options=None"})                 // 122
          .method<&m::export_to_json>("export_to_json", {"path", "options=None"})      // 123
          .method<&m::export_to_jsonl>("export_to_jsonl", {"path", "options=None"})    // 124
          .method<&m::import_from_json>("import_from_json", {"path", "options=None"})  // 125
          .done();
  // Returns a reference to the single static definition, so every caller shares the same ClassDef.
  return def;
}

}  // namespace morvid::py
