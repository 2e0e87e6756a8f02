// Without MVCC a transaction reads the committed graph as it is, not as it
// was when it began: a node its write found may be deleted by another
// thread's commit before its own. Such a write (a property, a label or a
// vector set on the node, an edge at it) would then outlive its node: an
// edge of a node that does not exist, a vector a node made later under the
// id inherits. So the writes of a caller's own note the nodes they relied
// on, and the commit refuses, as a conflict naming them, when one of them
// is gone. The writes the log holds (replay, a replica's apply) note
// nothing. Under MVCC the conflict check covers this.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/db/db_state.h"
#include "core/db/tx_state.h"
#include "core/delta/tx_delta.h"
#include "util/error.h"

namespace morvid {

// Notes `node`; the caller holds the transaction's mutex and found the node
// in the committed layers. A no-op under MVCC.
inline void note_relied_node(const DbState& db, TxState& tx, uint64_t node) {
  if (db.mvcc) return;
  if (tx.relied_nodes.empty() || tx.relied_nodes.back() != node) tx.relied_nodes.push_back(node);
}

// The same for several nodes, taking the transaction's mutex.
void note_relied_nodes(const DbState& db, TxState& tx, std::span<const uint64_t> nodes);

// At commit, under the commit mutex, before the Commit record: Conflict
// naming each relied-on node (not settled by the transaction's own
// deletion or creation) that the committed graph no longer holds or that a
// logged commit not yet merged deletes. Otherwise registers the nodes this
// commit deletes as unmerged until the returned hold ends, which must be
// after the merge. Takes the delta and snapshot locks (read). Without MVCC
// only; under MVCC it does nothing.
Result<UnmergedDeletions::Hold> check_relied_nodes(DbState& db, uint64_t txid, const TxDelta& delta,
                                                   std::vector<uint64_t>& relied);

}  // namespace morvid
