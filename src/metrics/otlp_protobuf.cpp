#include "metrics/otlp_protobuf.h"

#include <string_view>

#include "metrics/replication_metric_set.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace morvid {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

void set_attribute(common::KeyValue* kv, std::string_view key, std::string_view value) {
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

void fill_point(metrics::NumberDataPoint* point, const MetricValue& m, std::string_view role, uint64_t time) {
  // Only the listed fields are set: start time and flags keep their zero
  // default and are not written; as_int is written even when 0 (it is the
  // chosen case of the value).
  point->set_time_unix_nano(time);
  point->set_as_int(m.value);
  if (m.has_role) set_attribute(point->add_attributes(), "role", role);
}

}  // namespace

std::string render_replication_metrics_otel_protobuf(const MetricsSnapshot& snapshot) {
  const ReplicationMetricSet set(snapshot);
  const uint64_t time = otlp_time_unix_nano(snapshot.collected_at);

  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  metrics::ResourceMetrics* rm = request.add_resource_metrics();
  auto* resource = rm->mutable_resource();
  set_attribute(resource->add_attributes(), "service.name", kServiceName);
  set_attribute(resource->add_attributes(), "morvid.database.path", snapshot.path);
  set_attribute(resource->add_attributes(), "morvid.metrics.scope", kMetricsScope);

  metrics::ScopeMetrics* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(std::string(kScopeName));
  sm->mutable_scope()->set_version(std::string(kScopeVersion));
  for (const MetricValue& m : set.metrics()) {
    const MetricDefinition& d = *m.definition;
    metrics::Metric* metric = sm->add_metrics();
    metric->set_name(std::string(d.otlp_name));
    metric->set_description(std::string(d.description));
    metric->set_unit(std::string(kMetricUnit));
    if (d.kind == MetricKind::Counter) {
      metrics::Sum* sum = metric->mutable_sum();
      sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
      sum->set_is_monotonic(true);
      fill_point(sum->add_data_points(), m, set.role(), time);
    } else {
      fill_point(metric->mutable_gauge()->add_data_points(), m, set.role(), time);
    }
  }

  // One buffer of the exact encoded length: tag 0x0A, the length of the
  // resource-metrics encoding, that encoding.
  std::string out;
  out.resize(request.ByteSizeLong());
  request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace morvid
