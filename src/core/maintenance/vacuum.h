// Vacuum: compacts the file in place. When the log holds no records its
// region can shrink (to 16 pages, or to min_wal_size rounded up to pages, but
// never below one page: a log of no pages could take no record again); the
// snapshot moves to follow the log region; page 0 is rewritten and the file
// is cut after the last page in use. Snapshot contents, the delta and the
// vector stores are untouched.
//
// Crash safety: cached log pages are written first; a snapshot whose new
// place overlaps its old one moves in two steps (to a free place past both,
// named in page 0, then to its final place, named again), so page 0 always
// names whole snapshot pages. The old snapshot's mapping is released before
// the file is cut: reading a mapping past the end of its file kills the
// process.
//
// After a shrink the header's log page count is the new one, and the file
// must be reopened with a wal_size that gives that count.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/db_state.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint64_t kDefaultVacuumLogPages = 16;

Status vacuum_single_file(DbState& db, bool shrink_wal, std::optional<uint64_t> min_wal_size);

}  // namespace morvid
