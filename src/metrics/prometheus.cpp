/*
 * Renders each metric of the replication set as HELP, TYPE and sample lines. The sample carries a
 * role label only when the metric has one. Values are written as plain integers through
 * std::to_chars.
 */
#include "metrics/prometheus.h"

#include <charconv>
#include <string_view>

#include "metrics/replication_metric_set.h"

namespace morvid {
namespace {

// Backslash first, then double quote, then line feed.
void append_label_value(std::string& out, std::string_view value) {
  // Only these three characters are escaped in a label value. For example, a role containing a
  // line feed is written with a backslash and n in its place.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void append_int(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64 text, -9223372036854775808, which is 20 characters with its
  // sign.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace

std::string render_replication_metrics_prometheus(const MetricsSnapshot& snapshot) {
  const ReplicationMetricSet set(snapshot);
  std::string out;
  out.reserve(256 * set.metrics().size());
  for (const MetricValue& m : set.metrics()) {
    const MetricDefinition& d = *m.definition;
    out.append("# HELP ").append(d.prometheus_name).append(" ").append(d.description).append("\n");
    out.append("# TYPE ").append(d.prometheus_name).append(d.kind == MetricKind::Counter ? " counter\n" : " gauge\n");
    out.append(d.prometheus_name);
    if (m.has_role) {
      out.append("{role=\"");
      append_label_value(out, set.role());
      out.append("\"}");
    }
    out += ' ';
    append_int(out, m.value);
    out += '\n';
  }
  return out;
}

}  // namespace morvid
