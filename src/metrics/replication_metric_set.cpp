/*
 * Builds the list of replication metrics that every rendering emits, taken from one snapshot. The
 * constructor walks the fifteen fixed definitions in order and appends one value for each figure
 * the snapshot holds. Each value points at its static definition, so those pointers stay valid for
 * as long as the set exists. The set keeps a view of the snapshot's role text, so the snapshot
 * must outlive the set.
 */
#include "metrics/replication_metric_set.h"

#include <limits>

namespace morvid {
namespace {

// The position in this table is the index that add() takes, and it gives the order of emission:
// the two common metrics, then the nine metrics of a primary, then the four of a replica.
constexpr MetricDefinition kSet[15] = {
    {"morvid.replication.enabled", "morvid_replication_enabled",
     "Whether replication is enabled for this database (1 enabled, 0 disabled).", MetricKind::Gauge},
    {"morvid.replication.auth.enabled", "morvid_replication_auth_enabled",
     "Whether replication admin auth is enabled for this metrics exporter.", MetricKind::Gauge},
    {"morvid.replication.primary.epoch", "morvid_replication_primary_epoch", "Current primary replication epoch.",
     MetricKind::Gauge},
    {"morvid.replication.primary.head_log_index", "morvid_replication_primary_head_log_index",
     "Current primary head log index.", MetricKind::Gauge},
    {"morvid.replication.primary.retained_floor", "morvid_replication_primary_retained_floor",
     "Current primary retained floor log index.", MetricKind::Gauge},
    {"morvid.replication.primary.replica_count", "morvid_replication_primary_replica_count",
     "Replica progress reporters known by this primary.", MetricKind::Gauge},
    {"morvid.replication.primary.stale_epoch_replica_count", "morvid_replication_primary_stale_epoch_replica_count",
     "Replica reporters currently on stale epochs.", MetricKind::Gauge},
    {"morvid.replication.primary.max_replica_lag", "morvid_replication_primary_max_replica_lag",
     "Maximum reported lag (log frames) across replicas.", MetricKind::Gauge},
    {"morvid.replication.primary.append_attempts", "morvid_replication_primary_append_attempts_total",
     "Total replication append attempts on the primary commit path.", MetricKind::Counter},
    {"morvid.replication.primary.append_failures", "morvid_replication_primary_append_failures_total",
     "Total replication append failures on the primary commit path.", MetricKind::Counter},
    {"morvid.replication.primary.append_successes", "morvid_replication_primary_append_successes_total",
     "Total replication append successes on the primary commit path.", MetricKind::Counter},
    {"morvid.replication.replica.applied_epoch", "morvid_replication_replica_applied_epoch",
     "Replica applied epoch.", MetricKind::Gauge},
    {"morvid.replication.replica.applied_log_index", "morvid_replication_replica_applied_log_index",
     "Replica applied log index.", MetricKind::Gauge},
    {"morvid.replication.replica.needs_reseed", "morvid_replication_replica_needs_reseed",
     "Whether replica currently requires snapshot reseed (1 yes, 0 no).", MetricKind::Gauge},
    {"morvid.replication.replica.last_error_present", "morvid_replication_replica_last_error_present",
     "Whether replica currently has a non-empty last_error value (1 yes, 0 no).", MetricKind::Gauge},
};

}  // namespace

ReplicationMetricSet::ReplicationMetricSet(const MetricsSnapshot& snapshot) : role_(snapshot.replication.role) {
  const ReplicationMetrics& r = snapshot.replication;
  add(0, r.enabled ? 1 : 0);
  // Only the first metric is tagged with the role, so a reader of the rendered output can learn
  // the role from the always-present enabled metric.
  values_[0].has_role = true;
  // The auth metric is always emitted, and its value here is always 0.
  add(1, 0);
  // The optional tests true only when the primary status is present; `p` refers to the optional
  // itself.
  if (const auto& p = r.primary) {
    add(2, p->epoch);
    add(3, p->head_log_index);
    add(4, p->retained_floor);
    add(5, p->replica_count);
    add(6, p->stale_epoch_replica_count);
    add(7, p->max_replica_lag);
    add(8, p->append_attempts);
    add(9, p->append_failures);
    add(10, p->append_successes);
  }
  if (const auto& q = r.replica) {
    add(11, q->applied_epoch);
    add(12, q->applied_log_index);
    add(13, q->needs_reseed ? 1 : 0);
    add(14, q->last_error ? 1 : 0);  // present counts, even with an empty text
  }
}

// Appends the definition at `index` with the value, and with no role attribute. Values fill
// `values_` from the front, and `count_` bounds the span that metrics() returns.
void ReplicationMetricSet::add(size_t index, int64_t value) {
  // A database has at most one of the two runtimes; a snapshot holding both
  // keeps the primary's figures.
  if (count_ == values_.size()) return;
  values_[count_++] = MetricValue{&kSet[index], value, false};
}

// Converts milliseconds to nanoseconds. For example, 1500 ms becomes 1,500,000,000. Zero and
// negative times give 0. The overflow test comes before the multiplication, so the product cannot
// wrap.
uint64_t otlp_time_unix_nano(int64_t collected_at_ms) {
  if (collected_at_ms < 1) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto ms = static_cast<uint64_t>(collected_at_ms);
  return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

}  // namespace morvid
