#include "bindings/database_replication.h"

#include "platform/clock.h"
#include "replication/commit_payload.h"
#include "replication/engine_open.h"

namespace morvid::py::methods {
namespace {

constexpr uint64_t kTokenPollMs = 10;

// The engine's primary runtime, or InvalidReplication for another role.
Result<PrimaryReplication*> need_primary(const Engine& engine) {
  PrimaryReplication* p = primary_of(engine);
  if (!p) return fail(DbError::Kind::InvalidReplication, "database is not opened in primary role");
  return p;
}

// Builds a dict key by key; any failure leaves the Python error set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyRef::steal(PyDict_New())) {}
  bool set(const char* key, PyObject* value) {
    if (!dict_ || !value) {
      Py_XDECREF(value);
      return false;
    }
    const int rc = PyDict_SetItemString(dict_.get(), key, value);
    Py_DECREF(value);
    return rc == 0;
  }
  PyRef take() { return std::move(dict_); }

 private:
  PyRef dict_;
};

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* number(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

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
  PyObject* token = st.last_token ? text(token_text(*st.last_token)) : Py_NewRef(Py_None);
  if (!d.set("role", text(role_name(ReplicationRole::Primary))) || !d.set("epoch", number(st.epoch)) ||
      !d.set("head_log_index", number(st.head_log_index)) || !d.set("retained_floor", number(st.retained_floor)) ||
      !d.set("sidecar_path", text(st.sidecar_path)) || !d.set("last_token", token) ||
      !d.set("append_attempts", number(st.append_attempts)) ||
      !d.set("append_failures", number(st.append_failures)) ||
      !d.set("append_successes", number(st.append_successes)) || !d.set("replica_lags", Py_NewRef(lags.get()))) {
    return error_set();
  }
  return d.take();
}

}  // namespace

PyResult<bool> wait_for_token(const Database& db, std::string_view token, int64_t timeout_ms) {
  if (timeout_ms < 0) return raise_runtime_error("timeout_ms must be non-negative");
  auto wanted = parse_commit_token(token);
  if (!wanted) return raise_runtime_error("Invalid token: " + wanted.error());
  return with_engine(db, [&](Engine& engine) -> PyResult<bool> {
    // A huge timeout saturates instead of wrapping into the past.
    const uint64_t now = monotonic_ns();
    const uint64_t wait_ns = static_cast<uint64_t>(timeout_ms) > (UINT64_MAX - now) / 1000000
                                 ? UINT64_MAX - now
                                 : static_cast<uint64_t>(timeout_ms) * 1000000;
    const uint64_t deadline = now + wait_ns;
    const PrimaryReplication* primary = primary_of(engine);
    for (;;) {
      if (primary) {
        const auto last = primary->status().last_token;
        if (last && token_reached(*last, *wanted)) return true;
      }
      if (monotonic_ns() >= deadline) return false;
      sleep_ms(kTokenPollMs);
    }
  });
}

PyResult<PyRef> primary_replication_status(const Database& db) {
  PyResult<std::optional<PrimaryReplicationStatus>> st =
      with_engine(db, [&](Engine& engine) -> PyResult<std::optional<PrimaryReplicationStatus>> {
        const PrimaryReplication* primary = primary_of(engine);
        if (!primary) return std::optional<PrimaryReplicationStatus>();
        return std::optional<PrimaryReplicationStatus>(primary->status());
      });
  if (!st) return error_set();
  if (!*st) return PyRef::steal(Py_NewRef(Py_None));
  return primary_status_dict(**st);
}

PyResult<PyRef> replica_replication_status(const Database& db) {
  // No replica runtime is opened by this build: every database answers None.
  PyStatus open = with_engine(db, [](Engine&) -> PyStatus { return {}; });
  if (!open) return error_set();
  return PyRef::steal(Py_NewRef(Py_None));
}

PyResult<int64_t> primary_promote_to_next_epoch(const Database& db) {
  return with_engine(db, [&](Engine& engine) -> PyResult<int64_t> {
    auto epoch = [&]() -> Result<uint64_t> { return MORVID_TRY(need_primary(engine))->promote_to_next_epoch(); }();
    if (!epoch) return raise_db_error("Failed to promote primary: {}", epoch.error());
    return static_cast<int64_t>(*epoch);
  });
}

PyStatus primary_report_replica_progress(const Database& db, std::string_view replica_id, int64_t epoch,
                                         int64_t applied_log_index) {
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
    auto r = [&]() -> Result<std::pair<uint64_t, uint64_t>> { return MORVID_TRY(need_primary(engine))->run_retention(); }();
    if (!r) return raise_db_error("Failed to run retention: {}", r.error());
    return std::tuple<int64_t, int64_t>{static_cast<int64_t>(r->first), static_cast<int64_t>(r->second)};
  });
}

}  // namespace morvid::py::methods
