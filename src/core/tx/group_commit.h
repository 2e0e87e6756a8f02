// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page (pages first, so the header never points past what is written),
// so one write covers every commit numbered before it began.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/blocking_region.h"
#include "util/error.h"

namespace morvid {

struct DbState;

// Numbers a commit that uses the group commit, under the commit, pager and
// log mutexes and the header lock (`header`, write), its Commit record
// cached. When no leader is at work and no other write transaction is open
// to join a window, the commit leads a group of its own at once, under the
// locks it holds: `written` then holds the outcome, and group_commit is not
// called. Else the commit goes on to group_commit.
uint64_t number_group_commit(DbState& db, std::optional<Status>& written, std::unique_lock<std::shared_mutex>& header);

// Numbers a group that may not wait for a leader (a new name's define group:
// its id is handed out only once the group is in the file) and writes it at
// once, under the locks the caller holds (as number_group_commit; its Commit
// record cached). The write covers every commit numbered before it too; a
// leader at work, whose turn it leaves alone, ends its window on seeing it,
// as on an interrupted follower's own write. Returns the write's outcome.
Status write_group_at_once(DbState& db, std::unique_lock<std::shared_mutex>& header);

// Whether the group write that covered the commit numbered `seq` succeeded;
// nullopt while none has covered it. Takes the group-commit lock.
std::optional<bool> group_write_succeeded(DbState& db, uint64_t seq);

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
// `window_slot`: the transaction's (TxState::window_slot), to tell whether a
// leader's window waits for it. A test may hold the thread at the points it
// passes (platform/blocking_region.h): "group.lead" once it leads, before
// its window; "group.window" in the window; "group.follow" before a
// follower's wait; "group.write" before a write made outside the commit
// mutex (a leader's, or a follower's own).
Status group_commit(DbState& db, uint64_t seq, uint8_t window_slot, std::optional<BlockingRegion>& region,
                    bool& interrupted);

}  // namespace morvid
