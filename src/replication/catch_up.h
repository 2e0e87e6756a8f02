// Moving a replica forward along its source primary's replication log: read
// the source's "manifest.json" and segment files, collect the commits not yet
// applied, apply them in log order (each in one transaction of its own) and
// advance the cursor. Nothing runs in the background; the caller decides how
// often to call.
//
// A call makes up to five attempts, sleeping 10, 20, 40 and 80 ms between
// them (the calling thread sleeps, holding whatever its caller holds). A
// failure that waiting cannot heal (the replica needs a reseed) stops the
// retries at once.
//
// The call is one blocking region (platform/blocking_region.h): the
// embedding program's other threads run while it reads and applies, and
// Ctrl-C ends it between the pieces of the apply (records, the items of a
// batch record) or in a wait, with interrupted_wait_error(). What it
// leaves is whole: the batches committed before stay, with their position;
// the one it cut short is rolled back.
//
// Holes: a batch stops at the first gap in log indexes, so what came before
// it is applied and persisted and the hole is met by the next attempt as
// missing frames, never skipped. Missing frames are counted per position in
// the cursor, also across calls; the eighth consecutive failure at one
// position declares that the replica needs a reseed.
#pragma once

#include <cstdint>

#include "core/single_file/db.h"
#include "replication/manifest.h"
#include "replication/replica.h"
#include "util/error.h"

namespace morvid {

inline constexpr int kCatchUpAttempts = 5;

// At open: a replica whose applied position lies past the commits its
// primary kept (its primary lost commits whose frames the replica applied,
// see epoch_history.h) is marked as needing a reseed, so that it does not
// report itself healthy. A source manifest that cannot be read is left to
// the next catch-up.
Status replica_check_lost_commits(ReplicaReplication& replica);

// The source's "manifest.json", parsed again only when the file changed since
// the last read of this replica.
Result<ReplicationManifest> read_source_manifest(ReplicaReplication& replica);

// Applies at most max(max_frames, 1) commits; returns how many it applied.
// The error of the last attempt is returned as it is (the caller adds its
// prefix); after five failed attempts it is also recorded as the cursor's
// last error (Ctrl-C is not).
Result<uint64_t> replica_catch_up_once(SingleFileDB& db, ReplicaReplication& replica, uint64_t max_frames);

}  // namespace morvid
