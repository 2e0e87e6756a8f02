// The storage statistics of an open database: what Database.stats reports
// and the metrics snapshot starts from. Only reads; never fails.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/db_state.h"

namespace morvid {

// The MVCC figures (present only with MVCC on).
struct DbMvccStats {
  uint64_t active_transactions = 0;
  uint64_t min_active_ts = 0;
  uint64_t versions_pruned = 0;
  uint64_t gc_runs = 0;
  uint64_t last_gc_time = 0;
  uint64_t committed_writes_size = 0;
  uint64_t committed_writes_pruned = 0;
};

struct DbStats {
  uint64_t snapshot_gen = 0;          // the header copy's snapshot generation
  uint64_t snapshot_nodes = 0;        // of the loaded snapshot; 0 without one
  uint64_t snapshot_edges = 0;
  uint64_t snapshot_max_node_id = 0;
  uint64_t delta_nodes_created = 0;   // entries of the shared delta's maps
  uint64_t delta_nodes_deleted = 0;
  uint64_t delta_edges_added = 0;     // edges in the added out-edge lists
  uint64_t delta_edges_deleted = 0;
  // The edges a reader without a transaction sees, counted by count_edges'
  // rule: an edge whose end node is deleted is gone with it, which the
  // snapshot and delta counters above cannot tell.
  uint64_t edge_count = 0;
  uint64_t wal_segment = 0;           // always 0
  uint64_t wal_bytes = 0;             // record bytes in the active log area
  bool recommend_compact = false;     // the active log area is at least 80 % used
  std::optional<DbMvccStats> mvcc_stats;
};

// Takes the delta (read), snapshot (read) and header (read), then the log
// mutex alone, then the MVCC locks one at a time.
DbStats collect_db_stats(DbState& db);

}  // namespace morvid
