/*
 * Builds each metrics and health result from one snapshot or check run taken inside with_engine;
 * the protobuf rendering becomes Python bytes only after with_engine has returned.
 */
#include "bindings/metrics_functions.h"

#include "metrics/health.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_protobuf.h"
#include "metrics/prometheus.h"
#include "metrics/snapshot.h"

namespace morvid::py {

PyResult<MetricsSnapshot> collect_metrics(const Shared<Database>& db) {
  return with_engine(*db, [](Engine& engine) -> PyResult<MetricsSnapshot> {
    return collect_metrics_snapshot(engine);
  });
}

PyResult<std::string> collect_replication_metrics_prometheus(const Shared<Database>& db) {
  return with_engine(*db, [](Engine& engine) -> PyResult<std::string> {
    return render_replication_metrics_prometheus(collect_metrics_snapshot(engine));
  });
}

PyResult<std::string> collect_replication_metrics_otel_json(const Shared<Database>& db) {
  return with_engine(*db, [](Engine& engine) -> PyResult<std::string> {
    return render_replication_metrics_otel_json(collect_metrics_snapshot(engine));
  });
}

PyResult<PyRef> collect_replication_metrics_otel_protobuf(const Shared<Database>& db) {
  PyResult<std::string> bytes = with_engine(*db, [](Engine& engine) -> PyResult<std::string> {
    return render_replication_metrics_otel_protobuf(collect_metrics_snapshot(engine));
  });
  // An error from with_engine already stands as the Python exception, so it is passed on
  // unchanged.
  if (!bytes) return error_set();
  // The rendered protobuf may hold NUL bytes, so its length is passed explicitly instead of
  // relying on a terminator.
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
  if (!out) return error_set();
  return out;
}

PyResult<HealthCheckResult> health_check(const Shared<Database>& db) {
  return with_engine(*db, [](Engine& engine) -> PyResult<HealthCheckResult> { return run_health_checks(engine); });
}

}  // namespace morvid::py
