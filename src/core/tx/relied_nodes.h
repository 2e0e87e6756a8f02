// Without MVCC a transaction reads the committed graph as it is, not as it
// was when it began: a node its write found may be deleted by another
// thread's commit before its own, and the id may even hold a node again
// (upsert_node_by_id). Such a write (a property, a label or a vector set on
// the node, an edge at it) would then outlive its node: an edge of a node
// that does not exist, or a write that lands on the node made later under
// the id. So the writes of a caller's own note the nodes they relied on,
// each with the deletion count read before the look (core/delta/
// deletion_order.h), and the commit refuses, as a conflict naming them, when
// one was deleted since. Likewise an id a transaction gives a node: two
// commits never give one id a node each, the second is refused. The writes
// the log holds (replay, a replica's apply) note nothing. Under MVCC the
// conflict check covers all of this.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/db/db_state.h"
#include "core/db/tx_state.h"
#include "core/delta/tx_delta.h"
#include "util/error.h"

namespace morvid {

// The deletion count to note with a node looked up from now on.
inline uint64_t deletions_before_look(const DbState& db) { return db.graph.deletions.now(); }

// Notes `node`, looked up in the committed layers after `since` was read;
// the caller holds the transaction's mutex. A no-op under MVCC.
inline void note_relied_node(const DbState& db, TxState& tx, uint64_t node, uint64_t since) {
  if (db.mvcc) return;
  if (tx.relied_nodes.empty() || tx.relied_nodes.back().node != node) tx.relied_nodes.push_back({node, since});
}

// The same for several nodes, taking the transaction's mutex.
void note_relied_nodes(const DbState& db, TxState& tx, std::span<const uint64_t> nodes, uint64_t since);

// Notes that the transaction gives a node the id `node`, which it found
// free after `since` was read; counted in DbState::chosen_ids_begun before
// the look. A no-op under MVCC.
void note_chosen_id(DbState& db, TxState& tx, uint64_t node, uint64_t since);

// The ids a commit would hold on to for `check_relied_nodes`.
struct ReliedIds {
  std::vector<ReliedNode> relied;
  std::vector<ReliedNode> chosen;
  uint64_t begin_deletions = 0;
  uint64_t begin_chosen_ids = 0;
};

// Moved out of the transaction; the caller holds its mutex.
ReliedIds take_relied_ids(TxState& tx);

// At commit, under the commit mutex, before the Commit record: Conflict
// naming each relied-on node (not settled by the transaction's own
// deletion or creation) that was deleted since it was looked up, or that a
// logged commit not yet merged deletes, and each id the commit creates a
// node at that another commit gave a node since. Otherwise registers the
// nodes this commit deletes and creates as unmerged until the returned hold
// ends, which must be after the merge. Takes the delta and snapshot locks
// (read). Without MVCC only; under MVCC it does nothing.
Result<UnmergedNodes::Hold> check_relied_nodes(DbState& db, uint64_t txid, const TxDelta& delta, ReliedIds& ids);

// With the merge of a commit's changes, before they are merged, under the
// delta lock (write) and the snapshot lock (read): the nodes it deletes, in
// the deletion order. Without MVCC only.
void note_merged_deletions(DbState& db, const TxDelta& delta);

}  // namespace morvid
