/*
 * Tests for the replication metrics side of the engine. Hand-built `MetricsSnapshot` values go
 * through the Prometheus text, OTLP JSON and OTLP protobuf renderers, and their output is checked
 * string by string. The protobuf bytes are also checked against what the JSON decodes to. The
 * number formatting and health-check helpers are fed boundary values. The last tests open a real
 * `Engine`, change its data, and read `collect_metrics_snapshot` and `run_health_checks` to see
 * how counts, memory estimates and write-access health follow commits, conflicts and failures.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_manager.h"
#include "engine/engine.h"
#include "metrics/health.h"
#include "metrics/number_text.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_protobuf.h"
#include "metrics/prometheus.h"
#include "metrics/snapshot.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/fault_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// Sets only epoch, head and replica lags, and every other status field keeps its default. Each
// `ReplicaLag` here is written as {name, epoch, applied log index}, as the lag test reads them.
PrimaryReplicationStatus primary_status(uint64_t epoch, uint64_t head, std::vector<ReplicaLag> lags) {
  PrimaryReplicationStatus s;
  s.epoch = epoch;
  s.head_log_index = head;
  s.replica_lags = std::move(lags);
  return s;
}

// Epoch 2, head 41: replica "a" at the same epoch has applied 40, and "b" is at the older epoch 1.
// So the renderers should show a max lag of 41 and one stale-epoch replica. `collected_at` is in
// milliseconds and reappears as 1700000000123000000 nanoseconds in the JSON.
MetricsSnapshot primary_snapshot() {
  MetricsSnapshot s;
  s.path = "/data/g.morvid";
  s.collected_at = 1700000000123;
  s.replication.enabled = true;
  s.replication.role = "primary";
  PrimaryReplicationStatus st = primary_status(2, 41, {{"a", 2, 40}, {"b", 1, 3}});
  st.retained_floor = 7;
  st.append_attempts = 5;
  st.append_failures = 1;
  st.append_successes = 4;
  st.last_token = CommitToken{2, 41};
  s.replication.primary = primary_metrics(st);
  return s;
}

// The optional `last_error` decides `last_error_present`: any engaged value, even "", renders 1,
// and nullopt renders 0. The `true` field shows up as `needs_reseed 1` in the Prometheus output.
MetricsSnapshot replica_snapshot(std::optional<std::string> last_error) {
  MetricsSnapshot s;
  s.replication.enabled = true;
  s.replication.role = "replica";
  s.replication.replica = ReplicaReplicationMetrics{3, 17, true, std::move(last_error)};
  return s;
}

TEST(MetricsSnapshot, PrimaryLagFigures) {
  // Head 100: replicas at the same epoch (90, 100), an older epoch and a newer one.
  const auto m = primary_metrics(primary_status(5, 100, {{"a", 5, 90}, {"b", 5, 100}, {"c", 4, 500}, {"d", 6, 5}}));
  // Stale counts c (epoch 4) and d (epoch 6). The max lag is 100 from c. a lags 10 and b lags 0.
  // The minimum applied index is taken only over same-epoch replicas, so c's 500 is ignored and
  // the result is 90.
  EXPECT_EQ(m.replica_count, 4);
  EXPECT_EQ(m.stale_epoch_replica_count, 2);
  EXPECT_EQ(m.max_replica_lag, 100);  // the older-epoch replica lags by the whole head
  EXPECT_EQ(m.min_replica_applied_log_index, 90);

  // A same-epoch replica past the head lags by 0, never a wrapped value.
  const auto ahead = primary_metrics(primary_status(1, 10, {{"a", 1, 12}}));
  EXPECT_EQ(ahead.max_replica_lag, 0);
  EXPECT_EQ(ahead.min_replica_applied_log_index, 12);

  // Neither replica shares epoch 3, so there is no applied index to take a minimum over, and both
  // count as stale.
  const auto others = primary_metrics(primary_status(3, 10, {{"a", 4, 1}, {"b", 9, 2}}));
  EXPECT_EQ(others.min_replica_applied_log_index, std::nullopt);
  EXPECT_EQ(others.max_replica_lag, 0);  // newer epochs do not count as lag
  EXPECT_EQ(others.stale_epoch_replica_count, 2);

  EXPECT_EQ(primary_snapshot().replication.primary->last_token, "2:41");
  // Without `last_token` set, no "epoch:index" text is made.
  EXPECT_EQ(primary_metrics(primary_status(1, 0, {})).last_token, std::nullopt);

  // Each invalid UTF-8 byte becomes one U+FFFD replacement character (EF BF BD), so the path can
  // still be emitted as text.
  PrimaryReplicationStatus bad_path = primary_status(1, 0, {});
  bad_path.sidecar_path = "/x/\xff\xfe.replication";
  EXPECT_EQ(primary_metrics(bad_path).sidecar_path, "/x/\xEF\xBF\xBD\xEF\xBF\xBD.replication");
}

// A default snapshot emits just two gauges, six lines in all, with role "disabled" and auth 0.
TEST(Prometheus, WithoutReplication) {
  EXPECT_EQ(render_replication_metrics_prometheus(MetricsSnapshot{}),
            "# HELP morvid_replication_enabled Whether replication is enabled for this database (1 enabled, 0 "
            "disabled).\n"
            "# TYPE morvid_replication_enabled gauge\n"
            "morvid_replication_enabled{role=\"disabled\"} 0\n"
            "# HELP morvid_replication_auth_enabled Whether replication admin auth is enabled for this metrics "
            "exporter.\n"
            "# TYPE morvid_replication_auth_enabled gauge\n"
            "morvid_replication_auth_enabled 0\n");
}

TEST(Prometheus, PrimaryAndReplica) {
  const std::string p = render_replication_metrics_prometheus(primary_snapshot());
  // Eleven metrics with three lines each (HELP, TYPE, sample) give 33, which matches the protobuf
  // test's count of 11 metrics for this snapshot.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 33);
  EXPECT_EQ(p.find('\r'), std::string::npos);
  EXPECT_NE(p.find("morvid_replication_enabled{role=\"primary\"} 1\n"), std::string::npos);
  EXPECT_NE(p.find("# HELP morvid_replication_primary_append_attempts_total Total replication append attempts on "
                   "the primary commit path.\n# TYPE morvid_replication_primary_append_attempts_total counter\n"
                   "morvid_replication_primary_append_attempts_total 5\n"),
            std::string::npos);
  EXPECT_NE(p.find("morvid_replication_primary_max_replica_lag 41\n"), std::string::npos);
  EXPECT_NE(p.find("morvid_replication_primary_stale_epoch_replica_count 1\n"), std::string::npos);
  EXPECT_EQ(p.find("replica_applied"), std::string::npos);

  const std::string r = render_replication_metrics_prometheus(replica_snapshot(""));
  // A replica emits six metrics, so 6 × 3 = 18 lines.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 18);
  EXPECT_TRUE(r.ends_with("# HELP morvid_replication_replica_last_error_present Whether replica currently has a "
                          "non-empty last_error value (1 yes, 0 no).\n"
                          "# TYPE morvid_replication_replica_last_error_present gauge\n"
                          "morvid_replication_replica_last_error_present 1\n"));
  EXPECT_NE(r.find("morvid_replication_replica_needs_reseed 1\n"), std::string::npos);
  const std::string clean = render_replication_metrics_prometheus(replica_snapshot(std::nullopt));
  EXPECT_TRUE(clean.ends_with("morvid_replication_replica_last_error_present 0\n"));
}

// The backslash must be doubled before quotes and newlines are escaped. Otherwise the backslashes
// added for `"` and `\n` would be doubled again. "a\b"c⏎d" becomes `a\\b\"c\nd`.
TEST(Prometheus, LabelValuesAreEscapedBackslashFirst) {
  MetricsSnapshot s;
  s.replication.role = "a\\b\"c\nd";
  EXPECT_NE(render_replication_metrics_prometheus(s).find("{role=\"a\\\\b\\\"c\\nd\"} 0\n"), std::string::npos);
}

// The expected text shows object keys in alphabetical order (description, gauge, name, unit) and
// timestamps written as decimal strings. The leading and trailing fragments fix the resource
// attributes and the scope name.
TEST(OtlpJson, DocumentOfAPrimary) {
  MetricsSnapshot s = primary_snapshot();
  const std::string json = render_replication_metrics_otel_json(s);
  EXPECT_TRUE(json.starts_with(
      "{\"resourceMetrics\":[{\"resource\":{\"attributes\":[{\"key\":\"service.name\",\"value\":{\"stringValue\":"
      "\"morvid\"}},{\"key\":\"morvid.database.path\",\"value\":{\"stringValue\":\"/data/g.morvid\"}},{\"key\":"
      "\"morvid.metrics.scope\",\"value\":{\"stringValue\":\"replication\"}}]},\"scopeMetrics\":[{\"metrics\":[{"
      "\"description\":\"Whether replication is enabled for this database (1 enabled, 0 disabled).\",\"gauge\":{"
      "\"dataPoints\":[{\"asInt\":1,\"attributes\":[{\"key\":\"role\",\"value\":{\"stringValue\":\"primary\"}}],"
      "\"timeUnixNano\":\"1700000000123000000\"}]},\"name\":\"morvid.replication.enabled\",\"unit\":\"1\"},"));
  EXPECT_NE(json.find("{\"description\":\"Total replication append failures on the primary commit path.\","
                      "\"name\":\"morvid.replication.primary.append_failures\",\"sum\":{\"aggregationTemporality\":2,"
                      "\"dataPoints\":[{\"asInt\":1,\"attributes\":[],\"timeUnixNano\":\"1700000000123000000\"}],"
                      "\"isMonotonic\":true},\"unit\":\"1\"}"),
            std::string::npos);
  EXPECT_TRUE(json.ends_with("],\"scope\":{\"name\":\"morvid.metrics.replication\",\"version\":\"0.2.18\"}}]}]}"));
  // No white space outside string values.
  bool in_string = false;
  // A backslash inside a string skips the next character, so an escaped quote does not flip
  // `in_string`. Only characters outside strings must be free of spaces, tabs and line breaks.
  for (size_t i = 0; i < json.size(); ++i) {
    if (in_string && json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      EXPECT_EQ(std::string(" \n\t\r").find(json[i]), std::string::npos) << i;
    }
  }
}

// Milliseconds times 1,000,000, with negatives clamped to 0. 18446744073709 ms gives
// 18446744073709000000, which still fits in uint64. One more millisecond would exceed
// 18446744073709551615, so the result saturates at that maximum, as it does for INT64_MAX.
TEST(OtlpJson, CollectionTimeEdges) {
  // (collected_at in ms, timeUnixNano)
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"}, {-5, "0"}, {1, "1000000"}, {18446744073709, "18446744073709000000"},
      {18446744073710, "18446744073709551615"}, {INT64_MAX, "18446744073709551615"}};
  for (const auto& [ms, text] : cases) {
    MetricsSnapshot s;
    s.collected_at = ms;
    EXPECT_NE(render_replication_metrics_otel_json(s).find("\"timeUnixNano\":\"" + text + "\""), std::string::npos)
        << ms;
  }
}

// The disabled, primary and replica snapshots give 2, 11 and 6 metrics.
TEST(OtlpProtobuf, DecodesAsTheJsonDocumentDoes) {
  const MetricsSnapshot snapshots[] = {MetricsSnapshot{}, primary_snapshot(), replica_snapshot("boom")};
  const int metric_counts[] = {2, 11, 6};
  for (size_t i = 0; i < 3; ++i) {
    const std::string bytes = render_replication_metrics_otel_protobuf(snapshots[i]);
    ASSERT_FALSE(bytes.empty());
    // 0x0A is the protobuf tag for field 1 with the length-delimited wire type, (1 << 3) | 2. So
    // the bytes open with a `resource_metrics` entry.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0A);
    ExportMetricsServiceRequest from_bytes, from_json;
    ASSERT_TRUE(from_bytes.ParseFromString(bytes));
    ASSERT_TRUE(
        google::protobuf::util::JsonStringToMessage(render_replication_metrics_otel_json(snapshots[i]), &from_json)
            .ok());
    // Re-serialising both parsed messages compares their content no matter how each was produced.
    EXPECT_EQ(from_bytes.SerializeAsString(), from_json.SerializeAsString());
    // The encoder writes exactly what a standard serializer writes for the message.
    EXPECT_EQ(from_bytes.SerializeAsString(), bytes);
    ASSERT_EQ(from_bytes.resource_metrics_size(), 1);
    const auto& scope = from_bytes.resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(scope.scope().name(), "morvid.metrics.replication");
    EXPECT_EQ(scope.metrics_size(), metric_counts[i]);
    for (const auto& m : scope.metrics()) {
      // Only the three append counters are sums. Every other metric must be a gauge.
      const bool counter = m.name().ends_with("append_attempts") || m.name().ends_with("append_failures") ||
                           m.name().ends_with("append_successes");
      EXPECT_EQ(m.has_sum(), counter) << m.name();
      const auto& point = counter ? m.sum().data_points(0) : m.gauge().data_points(0);
      EXPECT_TRUE(point.value_case() == point.kAsInt);
      EXPECT_EQ(point.start_time_unix_nano(), 0u);
      if (counter) {
        EXPECT_TRUE(m.sum().is_monotonic());
        // In OTLP, aggregation temporality 2 is cumulative, which fits running totals.
        EXPECT_EQ(m.sum().aggregation_temporality(), 2);
      }
    }
  }
}

TEST(NumberText, ByteSizes) {
  // Bytes stay whole below 1024. KB and MB get one decimal and GB gets two, with no larger unit,
  // so 5 TiB prints as 5120.00 GB. 1048575 B is 1023.999 KB, which rounds to "1024.0 KB" but stays
  // in KB. A negative count stays in plain bytes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
      {5LL << 40, "5120.00 GB"}, {-5, "-5 B"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
  // 40/99 × 100 = 40.404…, kept to one decimal.
  EXPECT_EQ(fixed_decimal(40.0 / 99.0 * 100.0, 1), "40.4");
}

TEST(Health, DeltaSizeAndCacheThresholds) {
  // The delta check fails from 100000 entries up, and 99999 still passes.
  EXPECT_TRUE(delta_size_check(99999).passed);
  const HealthCheckEntry large = delta_size_check(100000);
  EXPECT_FALSE(large.passed);
  EXPECT_EQ(large.message, "Delta is large (100000 entries) - consider checkpointing");

  // (property hits, property misses, traversal hits, traversal misses) -> passed, message
  struct Case {
    uint64_t ph, pm, th, tm;
    bool passed;
    const char* message;
  };
  // The percentage in each message is hits over all property and traversal lookups. For example,
  // the last case is (30 + 21) / (30 + 10 + 21 + 40) = 51/101 = 50.5%. With no lookups at all, the
  // rate reads 100.0%.
  const Case cases[] = {
      {0, 0, 0, 0, true, "Cache hit rate: 100.0%"},
      {40, 60, 0, 0, false, "Low cache hit rate: 40.0% - consider adjusting cache size"},
      {40, 59, 0, 0, true, "Cache hit rate: 40.4%"},
      {25, 25, 25, 25, false, "Low cache hit rate: 50.0% - consider adjusting cache size"},
      {30, 10, 21, 40, true, "Cache hit rate: 50.5%"},
  };
  for (const Case& c : cases) {
    CacheStats s;
    s.property_cache_hits = c.ph;
    s.property_cache_misses = c.pm;
    s.traversal_cache_hits = c.th;
    s.traversal_cache_misses = c.tm;
    // Query cache figures play no part in the result, so a large miss count must not change any
    // case.
    s.query_cache_misses = 1000;  // never judged
    const HealthCheckEntry e = cache_efficiency_check(s);
    EXPECT_EQ(e.passed, c.passed) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

class MetricsOnDatabase : public SingleFileTest {};

TEST_F(MetricsOnDatabase, CountsAndEstimatesFollowTheDelta) {
  auto engine = Engine::open(path("db.morvid"), EngineOptions{small_options(), std::nullopt});
  ASSERT_TRUE(engine) << engine.error().message();
  SingleFileDB* db = &(*engine)->db();
  // On a fresh database the cache, MVCC and replication all report off, and the memory estimate is
  // zero.
  MetricsSnapshot empty = collect_metrics_snapshot(**engine);
  EXPECT_EQ(empty.data.node_count, 0);
  EXPECT_FALSE(empty.cache.enabled);
  EXPECT_FALSE(empty.mvcc);
  EXPECT_EQ(empty.replication.role, "disabled");
  EXPECT_EQ(empty.memory.total_estimate_bytes, 0);
  EXPECT_GT(empty.collected_at, 0);

  // A snapshot with one node first, so that one deletion reaches the delta.
  ASSERT_TRUE(db->begin_tx(false, false));
  // The checkpoint puts this node into snapshot generation 1. Deleting it afterwards is then
  // recorded in the delta as a deletion, not just as an undone creation.
  const uint64_t old = *db->tx_create_node(std::nullopt);
  ASSERT_TRUE(db->commit_tx());
  ASSERT_TRUE(db->checkpoint());

  ASSERT_TRUE(db->begin_tx(false, false));
  const uint64_t a = *db->tx_create_node(std::nullopt);
  const uint64_t b = *db->tx_create_node(std::nullopt);
  ASSERT_TRUE(db->tx_add_edge(a, 1, b));
  ASSERT_TRUE(db->tx_add_edge(b, 1, a));
  ASSERT_TRUE(db->tx_add_edge(a, 2, a));
  ASSERT_TRUE(db->tx_delete_node(old));
  ASSERT_TRUE(db->commit_tx());

  MetricsSnapshot s = collect_metrics_snapshot(**engine);
  // `old` is gone, so two nodes remain. a→a is one of the three edges.
  EXPECT_EQ(s.data.node_count, 2);
  EXPECT_EQ(s.data.edge_count, 3);
  EXPECT_EQ(s.data.delta_edges_added, 3);
  EXPECT_EQ(s.data.snapshot_generation, 1);
  // 2 created, 1 deleted, 3 edges on each side.
  EXPECT_EQ(s.memory.delta_estimate_bytes, 100 * 2 + 8 * 1 + 24 * 6);
  EXPECT_EQ(s.memory.snapshot_bytes, 50);
  EXPECT_EQ(s.memory.total_estimate_bytes, s.memory.delta_estimate_bytes + s.memory.snapshot_bytes);

  const HealthCheckResult h = run_health_checks(**engine);
  ASSERT_EQ(h.checks.size(), 2u);
  // created 2 + deleted 1 + nodes with added out-edges 2 + with added in-edges 2
  EXPECT_EQ(h.checks[1].message, "Delta size is reasonable (7 entries)");
  ASSERT_TRUE(Engine::close(std::move(*engine)));
}

// Stands in for a subsystem whose commit hook fails while `refusing` is set,
// as a primary's does when its sidecar folder can no longer be written: each
// commit fails with nothing written, and writes are not refused.
struct RefusingHooks final : EngineHooks {
  std::atomic<bool> refusing{false};
  Status commit_allowed(uint64_t) override {
    // The ENOTDIR error is what the health message later reports as "Not a directory (os error
    // 20)".
    if (refusing.load()) return fail(DbError::io(ENOTDIR));
    return {};
  }
};

// Returns each write_access check as "PASS …" or "FAIL …". It also checks that `healthy` is the
// AND of every check's `passed`. The tests expect an empty list while writes work, so this check
// only shows up when it reports trouble.
std::vector<std::string> write_access_entries(Engine& engine) {
  std::vector<std::string> out;
  const HealthCheckResult h = run_health_checks(engine);
  bool healthy = true;
  for (const HealthCheckEntry& e : h.checks) {
    healthy = healthy && e.passed;
    if (e.name == "write_access") out.push_back((e.passed ? "PASS " : "FAIL ") + e.message);
  }
  EXPECT_EQ(h.healthy, healthy);
  return out;
}

// Begin, create and commit each make the whole result fail if they fail, so callers can test one
// status per commit.
Status commit_node(SingleFileDB& db) {
  MORVID_TRY(db.begin_tx(false, false));
  MORVID_TRY(db.tx_create_node(std::nullopt));
  MORVID_TRY(db.commit_tx());
  return {};
}

TEST_F(MetricsOnDatabase, WriteAccessFailsWhileCommitsFailAndAfterWritesAreRefused) {
  FaultEnv env;
  EngineOptions options{small_options(), std::nullopt, nullptr};
  options.core.env = &env;
  // MVCC is needed so that two transactions on node 1 can conflict. `env` lets a file write be
  // made to fail on demand.
  options.core.mvcc = true;
  auto hooks = std::make_shared<RefusingHooks>();
  options.extension = hooks;
  auto engine = Engine::open(path("db.morvid"), options);
  ASSERT_TRUE(engine) << engine.error().message();
  SingleFileDB& db = (*engine)->db();
  ASSERT_TRUE(commit_node(db));
  EXPECT_EQ(write_access_entries(**engine), std::vector<std::string>{});

  // A conflict is the transaction's own failure: writes still work.
  ASSERT_TRUE(db.begin_tx(false, false));
  ASSERT_TRUE(db.tx_set_node_prop(1, 1, PropertyValue::integer(1)));
  // The other thread commits a change to the same property first. The main transaction's commit
  // must then fail with `Conflict`, and the health checks still must not report a write problem.
  std::thread other([&] {
    ASSERT_TRUE(db.begin_tx(false, false));
    ASSERT_TRUE(db.tx_set_node_prop(1, 1, PropertyValue::integer(2)));
    ASSERT_TRUE(db.commit_tx());
  });
  other.join();
  auto conflicted = db.commit_tx();
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().kind(), DbError::Kind::Conflict);
  EXPECT_EQ(write_access_entries(**engine), std::vector<std::string>{});

  // Every commit fails: unhealthy, until one succeeds again.
  hooks->refusing = true;
  // Looping twice shows that a repeated failure keeps the check failing with the same message. The
  // next successful commit clears it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(commit_node(db));
    EXPECT_EQ(write_access_entries(**engine),
              std::vector<std::string>{"FAIL Commits are failing (IO error: Not a directory (os error 20)) - "
                                       "reopen the database"});
  }
  hooks->refusing = false;
  ASSERT_TRUE(commit_node(db));
  EXPECT_EQ(write_access_entries(**engine), std::vector<std::string>{});

  // A failed log write refuses every write until a reopen.
  env.arm(FaultPlan{FileOp::Write});
  EXPECT_FALSE(commit_node(db));
  env.heal();
  EXPECT_FALSE(db.begin_tx(false, false));
  EXPECT_EQ(write_access_entries(**engine),
            std::vector<std::string>{"FAIL Writes are refused after a failed write - reopen the database"});
  // The engine is dropped without `Engine::close` because the database is refusing writes.
  engine->reset();

  // Reopening without the fault environment, and with the hooks no longer refusing, gives a
  // database that commits again and reports no write problem.
  options.core.env = nullptr;
  engine = Engine::open(path("db.morvid"), options);
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_TRUE(commit_node((*engine)->db()));
  EXPECT_EQ(write_access_entries(**engine), std::vector<std::string>{});
  ASSERT_TRUE(Engine::close(std::move(*engine)));
}

}  // namespace
}  // namespace morvid
