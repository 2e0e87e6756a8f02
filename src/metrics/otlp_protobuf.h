// The replication metric set as one OTLP ExportMetricsServiceRequest in
// Protocol Buffers wire form: one resource, one scope, one data point per
// metric. What the OTLP push sends as a protobuf body or gRPC request.
#pragma once

#include <string>

#include "metrics/snapshot.h"

namespace morvid {

// The encoded request (bytes in a string).
std::string render_replication_metrics_otel_protobuf(const MetricsSnapshot& snapshot);

}  // namespace morvid
