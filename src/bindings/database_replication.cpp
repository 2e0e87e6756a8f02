/*
 * Exposes a Database's replication to Python: each entry point checks its integer arguments, runs
 * inside with_engine, takes the engine's primary or replica runtime, and turns a core Result into
 * a Python value or a raised error with a call-specific prefix. Role-bound operations fail with
 * InvalidReplication through need_primary or need_replica, while the two status getters return
 * None for the wrong role instead. Status structs become dicts through DictBuilder, which takes
 * over each value's reference. wait_for_token checks the engine under its lock and sleeps with
 * both locks let go between checks, until the token is seen, the deadline passes or a signal
 * interrupts.
 */
#include "bindings/database_replication.h"

#include <chrono>

#include "platform/blocking_region.h"
#include "platform/clock.h"
#include "replication/bootstrap.h"
#include "replication/catch_up.h"
#include "replication/commit_payload.h"
#include "replication/engine_open.h"
#include "replication/observed_token.h"
#include "replication/transport.h"

namespace morvid::py::methods {
namespace {

// Pause between has_observed checks in wait_for_token; with a 1000 ms timeout this allows at most
// about 100 re-checks, each taking the engine lock again.
constexpr std::chrono::milliseconds kTokenPoll{10};

// The engine's primary runtime, or InvalidReplication for another role.
Result<PrimaryReplication*> need_primary(const Engine& engine) {
  PrimaryReplication* p = primary_of(engine);
  if (!p) return fail(DbError::Kind::InvalidReplication, "database is not opened in primary role");
  return p;
}

// Builds a dict key by key; any failure leaves the Python error set.
class DictBuilder {
 public:
  // If PyDict_New fails, dict_ stays null, the Python error stays set, and every later set call
  // returns false.
  DictBuilder() : dict_(PyRef::steal(PyDict_New())) {}
  // Takes over the reference to value on every path, including failure, so callers pass fresh
  // references (text, number, Py_NewRef) and never decref them again; a null value means its
  // creation already set a Python error.
  bool set(const char* key, PyObject* value) {
    if (!dict_ || !value) {
      Py_XDECREF(value);
      return false;
    }
    const int rc = PyDict_SetItemString(dict_.get(), key, value);
    Py_DECREF(value);
    return rc == 0;
  }
  // Moves the dict out, leaving the builder empty, so any set after take returns false.
  PyRef take() { return std::move(dict_); }

 private:
  PyRef dict_;
};

PyObject* text(std::string_view s) {
  // "replace" turns invalid UTF-8 bytes into U+FFFD instead of failing, so a malformed replica id
  // or path still yields a string.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* number(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Builds the lag list first, so one failed entry returns before the outer dict exists; each entry
// dict is appended with PyList_Append, which adds its own reference, and e then drops the
// builder's.
PyResult<PyRef> primary_status_dict(const PrimaryReplicationStatus& st) {
  PyRef lags = PyRef::steal(PyList_New(0));
  if (!lags) return error_set();
  for (const ReplicaLag& lag : st.replica_lags) {
    DictBuilder entry;
    if (!entry.set("replica_id", text(lag.replica_id)) || !entry.set("epoch", number(lag.epoch)) ||
        !entry.set("applied_log_index", number(lag.applied_log_index))) {
      return error_set();
    }
    PyRef e = entry.take();
    if (PyList_Append(lags.get(), e.get()) != 0) return error_set();
  }
  DictBuilder d;
  // Made before the chain of set calls; an absent last_token becomes None.
  PyObject* token = st.last_token ? text(token_text(*st.last_token)) : Py_NewRef(Py_None);
  if (!d.set("role", text(role_name(ReplicationRole::Primary))) || !d.set("epoch", number(st.epoch)) ||
      !d.set("head_log_index", number(st.head_log_index)) || !d.set("retained_floor", number(st.retained_floor)) ||
      !d.set("sidecar_path", text(st.sidecar_path)) || !d.set("last_token", token) ||
      !d.set("append_attempts", number(st.append_attempts)) ||
      !d.set("append_failures", number(st.append_failures)) ||
      !d.set("append_successes", number(st.append_successes)) || !d.set("replica_lags", Py_NewRef(lags.get()))) {
    // Py_NewRef is needed because set consumes one reference while lags still releases its own
    // when it goes out of scope.
    return error_set();
  }
  return d.take();
}

PyResult<PyRef> replica_status_dict(const ReplicaReplicationStatus& st) {
  // Maps an empty optional to None and a present string to text, so each optional field is always
  // a key in the dict.
  auto optional_text = [](const std::optional<std::string>& s) { return s ? text(*s) : Py_NewRef(Py_None); };
  DictBuilder d;
  if (!d.set("role", text(role_name(ReplicationRole::Replica))) ||
      !d.set("source_db_path", optional_text(st.source_db_path)) ||
      !d.set("source_sidecar_path", optional_text(st.source_sidecar_path)) ||
      !d.set("applied_epoch", number(st.applied_epoch)) || !d.set("applied_log_index", number(st.applied_log_index)) ||
      !d.set("last_error", optional_text(st.last_error)) || !d.set("needs_reseed", PyBool_FromLong(st.needs_reseed))) {
    return error_set();
  }
  return d.take();
}

// The engine's replica runtime, or InvalidReplication for another role.
Result<ReplicaReplication*> need_replica(const Engine& engine) {
  ReplicaReplication* r = replica_of(engine);
  if (!r) return fail(DbError::Kind::InvalidReplication, "database is not opened in replica role");
  return r;
}

// Body shared by bootstrap and reseed; the two differ only in tmpl, the error message template
// given to db_result, and both fail with InvalidReplication unless the engine is a replica.
PyStatus snapshot_bootstrap(const Database& db, const char* tmpl) {
  return with_engine(db, [&](Engine& engine) -> PyStatus {
    auto done = [&]() -> Status {
      return replica_snapshot_bootstrap(engine.db(), *MORVID_TRY(need_replica(engine)));
    }();
    return db_result(std::move(done), tmpl);
  });
}

}  // namespace

// Both checks come before any engine work, so a bad timeout or token raises without touching the
// database.
PyResult<bool> wait_for_token(const Database& db, std::string_view token, int64_t timeout_ms) {
  if (timeout_ms < 0) return raise_runtime_error("timeout_ms must be non-negative");
  auto wanted = parse_commit_token(token);
  if (!wanted) return raise_runtime_error("Invalid token: " + wanted.error());
  // A huge timeout saturates instead of wrapping into the past.
  const uint64_t now = monotonic_ns();
  // Example: timeout_ms 250 gives wait_ns 250000000; if timeout_ms exceeds (UINT64_MAX - now) /
  // 1000000, wait_ns becomes UINT64_MAX - now, so the deadline is UINT64_MAX and does not
  // overflow.
  const uint64_t wait_ns = static_cast<uint64_t>(timeout_ms) > (UINT64_MAX - now) / 1000000
                               ? UINT64_MAX - now
                               : static_cast<uint64_t>(timeout_ms) * 1000000;
  const uint64_t deadline = now + wait_ns;
  // At least one check always happens, even with timeout_ms 0: the deadline then equals now, so an
  // unobserved token returns false after the first check.
  for (;;) {
    PyResult<bool> reached =
        with_engine(db, [&](Engine& engine) -> PyResult<bool> { return has_observed(engine, *wanted); });
    // Returns both an error from with_engine and a true result straight away; only false goes on
    // to the deadline check.
    if (!reached || *reached) return reached;
    if (monotonic_ns() >= deadline) return false;
    // Between checks neither the database's lock nor the interpreter lock is
    // held, so that other threads run, one of them perhaps catching this
    // replica up; a signal handler that raises (Ctrl-C) ends the wait.
    if (!BlockingRegion().sleep_for(kTokenPoll)) return raise_interrupted();
  }
}

// Unlike need_primary, a non-primary engine is not an error here: the lambda yields an empty
// optional, which becomes None.
PyResult<PyRef> primary_replication_status(const Database& db) {
  PyResult<std::optional<PrimaryReplicationStatus>> st =
      with_engine(db, [&](Engine& engine) -> PyResult<std::optional<PrimaryReplicationStatus>> {
        const PrimaryReplication* primary = primary_of(engine);
        if (!primary) return std::optional<PrimaryReplicationStatus>();
        return std::optional<PrimaryReplicationStatus>(primary->status());
      });
  if (!st) return error_set();
  // Py_NewRef gives PyRef its own reference to None to steal.
  if (!*st) return PyRef::steal(Py_NewRef(Py_None));
  return primary_status_dict(**st);
}

// The replica twin of primary_replication_status: None when the engine has no replica runtime,
// otherwise the status dict.
PyResult<PyRef> replica_replication_status(const Database& db) {
  PyResult<std::optional<ReplicaReplicationStatus>> st =
      with_engine(db, [&](Engine& engine) -> PyResult<std::optional<ReplicaReplicationStatus>> {
        const ReplicaReplication* replica = replica_of(engine);
        if (!replica) return std::optional<ReplicaReplicationStatus>();
        return std::optional<ReplicaReplicationStatus>(replica->status());
      });
  if (!st) return error_set();
  if (!*st) return PyRef::steal(Py_NewRef(Py_None));
  return replica_status_dict(**st);
}

PyResult<int64_t> primary_promote_to_next_epoch(const Database& db) {
  return with_engine(db, [&](Engine& engine) -> PyResult<int64_t> {
    // Its file work (page 0, the segment, the manifest, each forced to
    // stable storage) runs while the program's other threads go on.
    auto epoch = [&]() -> Result<uint64_t> {
      PrimaryReplication* primary = MORVID_TRY(need_primary(engine));
      return letting_python_run([&] { return primary->promote_to_next_epoch(); });
    }();
    // A missing primary runtime and a failed promotion both take this path and get the same
    // message prefix.
    if (!epoch) return raise_db_error("Failed to promote primary: {}", epoch.error());
    return static_cast<int64_t>(*epoch);
  });
}

PyStatus primary_report_replica_progress(const Database& db, std::string_view replica_id, int64_t epoch,
                                         int64_t applied_log_index) {
  // Checked before the casts to uint64_t, where a negative value would wrap to a huge number.
  if (epoch < 0 || applied_log_index < 0) {
    return raise_runtime_error("epoch and applied_log_index must be non-negative");
  }
  return with_engine(db, [&](Engine& engine) -> PyStatus {
    auto done = [&]() -> Status {
      return MORVID_TRY(need_primary(engine))
          ->report_replica_progress(std::string(replica_id), static_cast<uint64_t>(epoch),
                                    static_cast<uint64_t>(applied_log_index));
    }();
    return db_result(std::move(done), "Failed to report replica progress: {}");
  });
}

PyResult<std::tuple<int64_t, int64_t>> primary_run_retention(const Database& db) {
  return with_engine(db, [&](Engine& engine) -> PyResult<std::tuple<int64_t, int64_t>> {
    // The pair from run_retention is returned to Python as two int64_t values in the same order.
    auto r = [&]() -> Result<std::pair<uint64_t, uint64_t>> { return MORVID_TRY(need_primary(engine))->run_retention(); }();
    if (!r) return raise_db_error("Failed to run retention: {}", r.error());
    return std::tuple<int64_t, int64_t>{static_cast<int64_t>(r->first), static_cast<int64_t>(r->second)};
  });
}

PyResult<std::string> export_replication_snapshot_transport_json(const Database& db, Defaulted<bool, false> include_data) {
  return with_engine(db, [&](Engine& engine) -> PyResult<std::string> {
    auto doc = [&]() -> Result<std::string> {
      return export_replication_snapshot_transport(*MORVID_TRY(need_primary(engine)), engine.db().path(), *include_data);
    }();
    return db_result(std::move(doc), "Failed to export replication snapshot: {}");
  });
}

PyResult<std::string> export_replication_log_transport_json(const Database& db, std::optional<std::string> cursor,
                                                            Defaulted<int64_t, 128> max_frames,
                                                            Defaulted<int64_t, 1048576> max_bytes,
                                                            Defaulted<bool, true> include_payload) {
  // Both limits are checked before the casts to uint64_t, so zero and negative values never reach
  // the export; the defaults are 128 frames and 1048576 bytes.
  if (*max_frames < 1) return raise_runtime_error("max_frames must be positive");
  if (*max_bytes < 1) return raise_runtime_error("max_bytes must be positive");
  return with_engine(db, [&](Engine& engine) -> PyResult<std::string> {
    auto page = [&]() -> Result<std::string> {
      // An absent cursor becomes nullopt; a present one is passed as a view of the string this
      // call owns, which stays alive for the whole export.
      return export_replication_log_transport(*MORVID_TRY(need_primary(engine)),
                                              cursor ? std::optional<std::string_view>(*cursor) : std::nullopt,
                                              static_cast<uint64_t>(*max_frames), static_cast<uint64_t>(*max_bytes),
                                              *include_payload);
    }();
    return db_result(std::move(page), "Failed to export replication log: {}");
  });
}

PyStatus replica_bootstrap_from_snapshot(const Database& db) {
  return snapshot_bootstrap(db, "Failed to bootstrap replica: {}");
}

PyStatus replica_reseed_from_snapshot(const Database& db) {
  return snapshot_bootstrap(db, "Failed to reseed replica: {}");
}

PyResult<uint64_t> replica_catch_up_once(const Database& db, int64_t max_frames) {
  // Zero is allowed and reaches the core as 0; only negative values are rejected, before the cast
  // to uint64_t.
  if (max_frames < 0) return raise_runtime_error("max_frames must be non-negative");
  return with_engine(db, [&](Engine& engine) -> PyResult<uint64_t> {
    auto applied = [&]() -> Result<uint64_t> {
      return replica_catch_up_once(engine.db(), *MORVID_TRY(need_replica(engine)), static_cast<uint64_t>(max_frames));
    }();
    return db_result(std::move(applied), "Failed replica catch-up: {}");
  });
}

}  // namespace morvid::py::methods

namespace morvid::py {

PyResult<std::string> collect_replication_snapshot_transport_json(const Shared<Database>& db,
                                                                  Defaulted<bool, false> include_data) {
  // Derefs the shared handle and runs the method body itself, so the module function and the
  // method behave the same way.
  return methods::export_replication_snapshot_transport_json(*db, include_data);
}

PyResult<std::string> collect_replication_log_transport_json(const Shared<Database>& db,
                                                             std::optional<std::string> cursor,
                                                             Defaulted<int64_t, 128> max_frames,
                                                             Defaulted<int64_t, 1048576> max_bytes,
                                                             Defaulted<bool, true> include_payload) {
  // Moves the cursor string into the method, which owns it for the length of the export.
  return methods::export_replication_log_transport_json(*db, std::move(cursor), max_frames, max_bytes,
                                                        include_payload);
}

}  // namespace morvid::py
