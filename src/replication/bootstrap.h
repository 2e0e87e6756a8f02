// Bootstrap and reseed of a replica: copy the source primary's whole graph
// instead of following its log, when the replica starts empty or has fallen
// behind what the log still keeps.
//
// The source's database file is opened read-only (with the page size and log
// size its own header records; nothing is written to it) as a second
// database in this process, and compared with the replica (graph_sync.h).
// The copy is consistent because the source must not change while it is
// read: its head ("manifest.json") and a fingerprint of its file (length and
// CRC-32) are taken at the start, after a 10 ms settle wait, after the copy
// and after a second settle wait, and must all agree. A source that changed
// is retried up to 20 attempts in all, backing off from 10 ms doubling to
// 320 ms.
//
// The copy replaces the replica's state and position, whatever they were
// (also a position ahead of the copy's): catch-up goes on from the copy's
// position. The copy is committed in batches; the cursor is persisted at
// that position only after the last batch and the final quiesce check.
// Once the source is open, a failed bootstrap leaves the replica marked as
// needing a reseed, which catch-up refuses to follow from until a bootstrap
// or a reseed succeeds: running it again converges. The source's snapshot
// must stand at a position of its log's history.
//
// The copy runs in a blocking region: the embedding program's other threads
// run meanwhile (the Python module lets the interpreter lock go), and Ctrl-C
// is asked about every 20 ms or so between writes, ending the call with
// interrupted_wait_error(). A checkpoint folding a piece of a first
// bootstrap's edges (graph_sync.cpp) runs to its end before the question is
// asked again. One
// bootstrap per replica at a time: a second, from another thread, fails at
// once with "a snapshot bootstrap of this replica is already under way", and
// catch-up meanwhile with "... is under way in another thread".
#pragma once

#include "core/single_file/db.h"
#include "replication/replica.h"
#include "util/error.h"

namespace morvid {

inline constexpr int kBootstrapAttempts = 20;

Status replica_snapshot_bootstrap(SingleFileDB& db, ReplicaReplication& replica);

}  // namespace morvid
