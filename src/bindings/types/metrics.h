// The metrics snapshot as nine read-only Python classes (DatabaseMetrics at
// the root), and the health check's two. Each object holds its record by
// value; a nested attribute is a new object holding a copy, on every read.
// Only collect_metrics and health_check make them.
#pragma once

#include "bindings/instance.h"
#include "metrics/health.h"
#include "metrics/snapshot.h"

namespace morvid::py {

MORVID_PY_CLASS(morvid::MetricsSnapshot);
MORVID_PY_CLASS(morvid::DataMetrics);
MORVID_PY_CLASS(morvid::CacheMetrics);
MORVID_PY_CLASS(morvid::CacheLayerMetrics);
MORVID_PY_CLASS(morvid::MvccMetrics);
MORVID_PY_CLASS(morvid::ReplicationMetrics);
MORVID_PY_CLASS(morvid::PrimaryReplicationMetrics);
MORVID_PY_CLASS(morvid::ReplicaReplicationMetrics);
MORVID_PY_CLASS(morvid::MemoryMetrics);
MORVID_PY_CLASS(morvid::HealthCheckEntry);
MORVID_PY_CLASS(morvid::HealthCheckResult);

}  // namespace morvid::py
