// The replication metric set as an OTLP metrics export document in JSON
// (camelCase keys, every object's keys in ascending byte order, compact).
// What the OTLP push sends as a JSON body.
#pragma once

#include <string>

#include "metrics/snapshot.h"

namespace morvid {

std::string render_replication_metrics_otel_json(const MetricsSnapshot& snapshot);

}  // namespace morvid
