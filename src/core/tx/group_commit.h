// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page (pages first, so the header never points past what is written),
// so one write covers every commit numbered before it began.
#pragma once

#include <cstdint>

#include "platform/blocking_region.h"
#include "util/error.h"

namespace morvid {

struct DbState;

// Runs the group write for the commit numbered `seq` (as leader or follower)
// and returns when a write covering it has finished. Called with no database
// lock held, inside `region`, which lets the program's other threads reach
// their commits meanwhile. Interrupted (region.interrupted()), a leader ends
// its window and a follower writes the log pages itself: the commit is never
// left behind, and the caller finishes it before it reports the interruption.
Status group_commit(DbState& db, uint64_t seq, BlockingRegion& region);

}  // namespace morvid
