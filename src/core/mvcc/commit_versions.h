// Commit-time version recording: before a committing transaction's delta is
// merged into the shared delta, the version chains receive what it changed,
// so that readers who began earlier keep seeing the state they started with.
//
// An item gets versions when another transaction is active, and always when
// it already has a chain (a chain must end in the newest committed state, or
// a later reader would take its stale newest version over the shared delta).
// The first version of a chain is preceded by a base version (txid 0, commit
// timestamp 0) holding the committed state before the change; this covers
// node and edge existence as well as properties and labels. Values and labels
// that do not change add nothing.
//
// Deleting a node also ends, in the chains, what went with it: its properties
// and labels, the edges the shared delta added at it and the edge-property
// changes of its edges; a reader that began earlier still sees them.
#pragma once

#include <cstdint>

#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/mvcc/committed_state.h"
#include "core/mvcc/version_chain.h"

namespace morvid {

struct CommitStamp {
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  bool others_active = false;  // some transaction was Active when recording
};

// `before` is the committed state without this transaction (shared delta not
// yet merged). The caller holds the delta lock (write), the snapshot lock
// (read) and the version-store lock.
void record_commit_versions(VersionChainStore& store, const CommitStamp& stamp, const TxDelta& tx,
                            const CommittedState& before);

}  // namespace morvid
