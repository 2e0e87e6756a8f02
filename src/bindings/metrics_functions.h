// The module functions of metrics and health: each borrows the Database,
// reads it under its lock (shared) and builds the Python result after the
// lock is released.
#pragma once

#include <string>

#include "bindings/call.h"
#include "bindings/database.h"
#include "bindings/py_ref.h"
#include "bindings/types/metrics.h"

namespace morvid::py {

PyResult<MetricsSnapshot> collect_metrics(const Shared<Database>& db);
PyResult<std::string> collect_replication_metrics_prometheus(const Shared<Database>& db);
PyResult<std::string> collect_replication_metrics_otel_json(const Shared<Database>& db);
PyResult<PyRef> collect_replication_metrics_otel_protobuf(const Shared<Database>& db);
PyResult<HealthCheckResult> health_check(const Shared<Database>& db);

}  // namespace morvid::py
