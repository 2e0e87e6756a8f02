// What an open database reports about itself: the storage statistics
// (Database.stats, the start of the metrics snapshot), the MVCC counters and
// the shared delta's sizes. Plain values, read under the database's locks by
// its accessors (db.h) and safe to keep after the locks are gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
  // The nodes a reader sees that the snapshot does not count, and the
  // snapshot's nodes deleted since (core/delta/live_counts.h): with
  // snapshot_nodes they give what count_nodes counts.
  uint64_t delta_nodes_created = 0;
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

// The entries of the shared delta (committed changes not yet in a
// snapshot), all of one published delta.
struct DeltaCounts {
  uint64_t nodes_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t nodes_modified = 0;
  uint64_t nodes_with_added_edges = 0;  // one per node, on either side (0 unless asked for)
  uint64_t edges_added = 0;
  uint64_t edges_deleted = 0;
  uint64_t edge_prop_changes = 0;       // edges whose properties changed
  uint64_t keys = 0;                    // entries of the key index
  uint64_t new_labels = 0;              // names defined since the snapshot
  uint64_t new_etypes = 0;
  uint64_t new_propkeys = 0;
};

// Why the database cannot write now (SingleFileDB::write_failure).
struct WriteFailure {
  // Every write is refused until the database is reopened (a log or page 0
  // write failed, or a committed transaction's hook did).
  bool refused = false;
  // Otherwise: the message of the last write commit's failure.
  std::string error;
};

}  // namespace morvid
