// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page (pages first, so the header never points past what is written),
// so one write covers every commit numbered before it began.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/blocking_region.h"
#include "util/error.h"

namespace morvid {

struct DbState;

// Runs the group write for the commit numbered `seq` (as leader or follower)
// and returns when a write covering it has finished. Called with no database
// lock held. Its waits let the program's other threads run (they may be the
// very commits waited for, platform/blocking_region.h) and end on a signal:
// a leader then ends its window and a follower writes the log pages itself,
// so the commit is never left behind; `interrupted` says so, for the caller
// to finish the commit before it reports the interruption. The region of
// the waits is the caller's, left open on return, so that the caller may
// finish the commit before the program's other threads have to let it back
// in (a checkpoint waits for that finish); empty when nothing was waited for.
Status group_commit(DbState& db, uint64_t seq, std::optional<BlockingRegion>& region, bool& interrupted);

}  // namespace morvid
