/*
 * Writes the replication metric set as an OTLP JSON export request with a compact JsonWriter. The
 * request holds one resourceMetrics entry with three resource attributes and one scopeMetrics
 * entry holding every metric plus the scope's name and version. Each metric gets a single data
 * point stamped with the snapshot's collection time. Counters become monotonic cumulative sums,
 * and other kinds become gauges. Keys are written by hand in ascending byte order, so moving a
 * key/value call breaks that order.
 */
#include "metrics/otlp_json.h"

#include <string_view>

#include "metrics/replication_metric_set.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// {"key":…,"value":{"stringValue":…}}
void write_attribute(JsonWriter& w, std::string_view key, std::string_view value) {
  w.begin_object();
  w.key("key");
  w.string(key);
  w.key("value");
  w.begin_object();
  w.key("stringValue");
  w.string(value);
  w.end_object();
  w.end_object();
}

// "dataPoints":[{"asInt":…,"attributes":[…],"timeUnixNano":"…"}]
void write_data_points(JsonWriter& w, const MetricValue& m, std::string_view role, std::string_view time) {
  w.key("dataPoints");
  w.begin_array();
  w.begin_object();
  w.key("asInt");
  w.signed_number(m.value);  // a number, not the string form of 64-bit integers
  w.key("attributes");
  w.begin_array();
  // The attributes array is always written, but it stays empty for a metric without a role.
  if (m.has_role) write_attribute(w, "role", role);
  w.end_array();
  w.key("timeUnixNano");
  w.string(time);
  w.end_object();
  w.end_array();
}

void write_metric(JsonWriter& w, const MetricValue& m, std::string_view role, std::string_view time) {
  const MetricDefinition& d = *m.definition;
  w.begin_object();
  w.key("description");
  w.string(d.description);
  // A counter writes "name" before "sum", while a gauge writes "gauge" before "name". The two
  // branches differ only to keep the keys in ascending byte order.
  if (d.kind == MetricKind::Counter) {
    w.key("name");
    w.string(d.otlp_name);
    w.key("sum");
    w.begin_object();
    w.key("aggregationTemporality");
    w.signed_number(2);  // cumulative
    write_data_points(w, m, role, time);
    w.key("isMonotonic");
    w.boolean(true);
    w.end_object();
  } else {
    w.key("gauge");
    w.begin_object();
    write_data_points(w, m, role, time);
    w.end_object();
    w.key("name");
    w.string(d.otlp_name);
  }
  w.key("unit");
  w.string(kMetricUnit);
  w.end_object();
}

}  // namespace

std::string render_replication_metrics_otel_json(const MetricsSnapshot& snapshot) {
  const ReplicationMetricSet set(snapshot);
  // The time is converted to a decimal string once and shared by every data point, since OTLP JSON
  // carries 64-bit nanosecond times as strings.
  const std::string time = std::to_string(otlp_time_unix_nano(snapshot.collected_at));

  std::string out;
  // Capacity is estimated at about 600 bytes per metric plus 400 for the envelope. Going past the
  // estimate only costs a reallocation.
  out.reserve(600 * set.metrics().size() + 400);
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("resourceMetrics");
  w.begin_array();
  w.begin_object();
  w.key("resource");
  w.begin_object();
  w.key("attributes");
  w.begin_array();
  write_attribute(w, "service.name", kServiceName);
  write_attribute(w, "morvid.database.path", snapshot.path);
  write_attribute(w, "morvid.metrics.scope", kMetricsScope);
  w.end_array();
  w.end_object();
  w.key("scopeMetrics");
  w.begin_array();
  w.begin_object();
  w.key("metrics");
  w.begin_array();
  // "metrics" is written before "scope", again to keep the keys in byte order.
  for (const MetricValue& m : set.metrics()) write_metric(w, m, set.role(), time);
  w.end_array();
  w.key("scope");
  w.begin_object();
  w.key("name");
  w.string(kScopeName);
  w.key("version");
  w.string(kScopeVersion);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace morvid
