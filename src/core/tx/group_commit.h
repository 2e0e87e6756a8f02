// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page (pages first, so the header never points past what is written), so one write covers every commit numbered before it began.
#pragma once

#include "util/error.h"

namespace morvid {

// Runs the group write for the commit numbered `seq` (as leader or follower)
// and returns when a write covering it has finished. Called with no database
// lock held.
struct DbState;
Status group_commit(DbState& db, uint64_t seq);

}  // namespace morvid
