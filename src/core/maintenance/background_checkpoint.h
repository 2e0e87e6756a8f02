// The two-phase checkpoint, run on the calling thread. The first phase sends
// new log records to the log's secondary area and says so in page 0 (byte
// 161, "background checkpoint in progress"); then the new snapshot is
// collected, written and flushed; the second phase names it in page 0 with an
// emptied log. A stop between the phases leaves a file whose next open moves
// the records of both areas back into the primary area and replays them over
// the old snapshot, which was never written over.
//
// It treats the transactions of other threads as the blocking one does, and
// when anything reached the log while it ran it puts those records back into
// the primary area and refuses, rather than empty the log: they may be
// missing from the new snapshot.
#pragma once

#include "core/db/db_state.h"
#include "core/maintenance/checkpoint.h"
#include "util/error.h"

namespace morvid {

// Success at once, doing nothing, while another two-phase checkpoint runs.
Status background_checkpoint(DbState& db, OpenTransactions open = OpenTransactions::Refuse);
// The one the caller asks for: open transactions refused, the log's gate
// held alone (core/db/log_gate.h).
Status requested_background_checkpoint(DbState& db);

}  // namespace morvid
