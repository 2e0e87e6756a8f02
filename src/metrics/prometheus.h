// The replication metric set as Prometheus text exposition: per metric a
// HELP, a TYPE and a sample line, the text ending in one line feed.
#pragma once

#include <string>

#include "metrics/snapshot.h"

namespace morvid {

std::string render_replication_metrics_prometheus(const MetricsSnapshot& snapshot);

}  // namespace morvid
