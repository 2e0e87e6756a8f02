// Reading the statistics of db_stats.h out of an open database's state.
// Only reads; never fails.
#pragma once

#include <optional>

#include "core/db/db_state.h"
#include "core/single_file/db_stats.h"

namespace morvid {

// Takes the delta (read), snapshot (read) and header (read), then the log
// mutex alone, then the MVCC locks one at a time.
DbStats collect_db_stats(DbState& db);
// The shared delta's entries, under one hold of the delta lock (read).
DeltaCounts collect_delta_counts(DbState& db);
// The MVCC counters (none with MVCC off): the transaction manager's lock,
// then the collector state's, one at a time.
std::optional<DbMvccStats> collect_mvcc_stats(DbState& db);

}  // namespace morvid
