// Reading the statistics of db_stats.h out of an open database's state.
// Only reads; never fails.
#pragma once

#include <optional>

#include "core/db/db_state.h"
#include "core/single_file/db_stats.h"

namespace morvid {

// Takes the delta (read), snapshot (read) and header (read); then, when it
// counted the edges of deleted nodes no commit had counted, the delta lock
// (write) alone to hand them over (adopt_live_counts); then the log mutex
// alone, then the MVCC locks one at a time.
DbStats collect_db_stats(DbState& db);
// Hands `counts`, made from the shared delta `held` over the snapshot whose
// layer version was `snapshot_version`, to the commits as the current
// delta's kept counts, while the layers stand as held: no merge nor name
// changed the shared delta since (each change makes a new one while a
// reader holds it), and no snapshot was put in place. Returns whether it
// did. Takes the delta lock (write).
bool adopt_live_counts(GraphState& graph, const SharedDelta* held, uint64_t snapshot_version, LiveCounts&& counts);
// The shared delta's entries, all of one delta: the delta lock (read) is
// held only to take the published delta, which is counted after it is let
// go (a delta a reader holds does not change). The nodes with added edges
// are counted only when asked (`with_edge_nodes`).
DeltaCounts collect_delta_counts(DbState& db, bool with_edge_nodes);
// The MVCC counters (none with MVCC off): the transaction manager's lock,
// then the collector state's, one at a time.
std::optional<DbMvccStats> collect_mvcc_stats(DbState& db);

}  // namespace morvid
