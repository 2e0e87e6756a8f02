// Vacuum: compacts the file in place. min_wal_size sets the log region's
// size, rounded up to pages, growing it, or shrinking it unless shrink_wal
// is false; it is checked as an open checks wal_size (0 is refused with
// "Must allocate at least 1 page", as a log of no pages could take no record
// again) before anything is done. A log that holds records (committed, or
// left by a rollback) is emptied first by a blocking checkpoint. Without
// min_wal_size the region keeps its size. The snapshot
// moves to follow the log region; page 0 is rewritten and the file is cut
// after the last page in use. Snapshot contents (but for that checkpoint),
// the delta and the vector stores are untouched.
//
// Crash safety: cached log pages are written first; a snapshot whose new
// place overlaps its old one moves in two steps (to a free place past both,
// named in page 0, then to its final place, named again), so page 0 always
// names whole snapshot pages. Pages a grown log takes over are zeroed and
// synced before page 0 names them. The old snapshot's mapping is released
// before the file is cut: reading a mapping past the end of its file kills
// the process.
//
// The header's log page count is the file's log size from then on: an open
// that names no wal_size takes it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/db_state.h"
#include "util/error.h"

namespace morvid {

Status vacuum_single_file(DbState& db, bool shrink_wal, std::optional<uint64_t> min_wal_size);

}  // namespace morvid
