// The replication state of a database as one fixed set of fifteen metrics,
// the content of every rendering (Prometheus text, OTLP JSON, OTLP protobuf).
// Metrics 1 and 2 are always present, 3 to 11 for a primary, 12 to 15 for a
// replica; only metric 1 carries an attribute, "role".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "metrics/snapshot.h"

namespace morvid {

enum class MetricKind : uint8_t { Gauge, Counter };

struct MetricDefinition {
  std::string_view otlp_name;        // "morvid.replication.…"
  std::string_view prometheus_name;  // underscores, "_total" on counters
  std::string_view description;
  MetricKind kind;
};

struct MetricValue {
  const MetricDefinition* definition;
  int64_t value;
  bool has_role;  // carries the attribute "role" with the snapshot's role text
};

// The OTLP unit of every metric of the set.
inline constexpr std::string_view kMetricUnit = "1";
// The OTLP instrumentation scope and the resource attributes.
inline constexpr std::string_view kScopeName = "morvid.metrics.replication";
inline constexpr std::string_view kScopeVersion = "0.2.18";
inline constexpr std::string_view kServiceName = "morvid";
inline constexpr std::string_view kMetricsScope = "replication";

// The emitted metrics of a snapshot, in the set's order (2, 11 or 6 of them).
class ReplicationMetricSet {
 public:
  explicit ReplicationMetricSet(const MetricsSnapshot& snapshot);

  std::span<const MetricValue> metrics() const { return {values_.data(), count_}; }
  std::string_view role() const { return role_; }

 private:
  void add(size_t index, int64_t value);

  std::array<MetricValue, 11> values_{};
  size_t count_ = 0;
  std::string_view role_;
};

// The collection time as OTLP nanoseconds: 0 for a time before 1 ms, and the
// largest unsigned value when the product does not fit.
uint64_t otlp_time_unix_nano(int64_t collected_at_ms);

}  // namespace morvid
