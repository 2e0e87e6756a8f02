/*
 * Binds maintenance and statistics to the core and the engine. The checkpoints, optimize, vacuum
 * and check do their core work inside letting_python_run. optimize and vacuum enter through
 * with_core_exclusive, and the rest through with_core or with_engine. stats and check copy the
 * engine's records into the Python types, turning each unsigned counter signed with signed_of.
 */
#include "bindings/database_maintenance.h"

#include "bindings/database_open.h"
#include "engine/engine.h"

namespace morvid::py::methods {
namespace {

// Keeps the bits, so a counter at or above 2^63 appears in Python as a negative number.
int64_t signed_of(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

PyStatus checkpoint(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(letting_python_run([&] { return core.checkpoint(); }), "Failed to checkpoint: {}");
  });
}

PyStatus background_checkpoint(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(letting_python_run([&] { return core.background_checkpoint(); }),
                     "Failed to background checkpoint: {}");
  });
}

PyResult<bool> should_checkpoint(const Database& db, Defaulted<double, 0.5> threshold) {
  // Returns the engine's answer for the given threshold, which is 0.5 when Python passes none.
  return with_engine(db, [&](Engine& engine) -> PyResult<bool> { return engine.wal_used_at_least(*threshold); });
}

PyStatus optimize(const Database& db, std::optional<SingleFileOptimizeOptions> options) {
  // The options are read before the lock is taken. With no options, or options without
  // compression, the core receives nullopt.
  const std::optional<CompressionOptions> requested = options ? options->compression : std::nullopt;
  return with_core_exclusive(db, [&](SingleFileDB& core) -> PyStatus {
    std::optional<morvid::CompressionOptions> compression;
    if (requested) {
      // Parsing happens inside the exclusive call, so an unknown compression type raises before
      // core.optimize runs and nothing is rewritten.
      PyResult<morvid::CompressionOptions> parsed = parse_compression_options(*requested);
      if (!parsed) return error_set();
      compression = *parsed;
    }
    return db_result(letting_python_run([&] { return core.optimize(compression); }), "Failed to optimize: {}");
  });
}

PyStatus vacuum(const Database& db, Defaulted<bool, true> shrink_wal, std::optional<ByteCount> min_wal_size) {
  // The ByteCount is unwrapped to a plain size, and an absent value stays absent for the core.
  const std::optional<uint64_t> size = min_wal_size ? std::optional<uint64_t>(*min_wal_size) : std::nullopt;
  return with_core_exclusive(db, [&](SingleFileDB& core) {
    return db_result(letting_python_run([&] { return core.vacuum(*shrink_wal, size); }), "Failed to vacuum: {}");
  });
}

PyResult<DbStats> stats(const Database& db) {
  PyResult<morvid::DbStats> record =
      with_engine(db, [&](Engine& engine) -> PyResult<morvid::DbStats> { return engine.stats(); });
  if (!record) return error_set();
  DbStats out;
  out.snapshot_gen = signed_of(record->snapshot_gen);
  out.snapshot_nodes = signed_of(record->snapshot_nodes);
  out.snapshot_edges = signed_of(record->snapshot_edges);
  out.snapshot_max_node_id = signed_of(record->snapshot_max_node_id);
  out.delta_nodes_created = signed_of(record->delta_nodes_created);
  out.delta_nodes_deleted = signed_of(record->delta_nodes_deleted);
  out.delta_edges_added = signed_of(record->delta_edges_added);
  out.delta_edges_deleted = signed_of(record->delta_edges_deleted);
  out.wal_segment = signed_of(record->wal_segment);
  out.wal_bytes = signed_of(record->wal_bytes);
  // This is the one field copied without conversion, since it is a flag.
  out.recommend_compact = record->recommend_compact;
  out.edge_count = signed_of(record->edge_count);
  // MVCC statistics are copied only when the engine reports them; otherwise the field stays as
  // DbStats default-constructs it.
  if (const auto& m = record->mvcc_stats) {
    out.mvcc_stats = MvccStats{signed_of(m->active_transactions), signed_of(m->min_active_ts),
                               signed_of(m->versions_pruned),     signed_of(m->gc_runs),
                               signed_of(m->last_gc_time),        signed_of(m->committed_writes_size),
                               signed_of(m->committed_writes_pruned)};
  }
  return out;
}

PyResult<CheckResult> check(const Database& db) {
  PyResult<CheckReport> report = with_engine(
      db, [&](Engine& engine) -> PyResult<CheckReport> { return letting_python_run([&] { return engine.check(); }); });
  if (!report) return error_set();
  CheckResult out;
  // valid() is read before the lists are moved out, so it sees them whole.
  out.valid = report->valid();
  out.errors = std::move(report->errors);
  out.warnings = std::move(report->warnings);
  return out;
}

}  // namespace morvid::py::methods
