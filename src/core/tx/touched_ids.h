// Without MVCC a transaction reads the committed graph as it stands, not as
// it was when it began, so before it commits another thread's commit may
// change what an id it touched holds: delete the node there, give the free
// id a node, or both (a node made again under its id, upsert_node_by_id).
// Committed over that, the transaction would act on a node it never looked
// at: a write or an edge that outlives its node or lands on the one made
// later, a deletion of that later node, one id given two nodes.
//
// So one rule holds at commit: every id the transaction touched (looked up
// for a write, deleted, or gave a node) holds the node it held when the
// transaction first touched it, or is still free if it was, whatever the
// transaction itself did there since. Otherwise the commit is refused as a
// conflict naming the ids. "The same node" is told by the deletion count read
// before the look (core/db/node_id_changes.h): no merge past it deleted the
// id's node. The writes the log holds (replay, a replica's apply of records)
// note nothing themselves. Under MVCC the conflict check covers all of this,
// and nothing here runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/db/db_state.h"
#include "core/db/node_id_changes.h"
#include "core/db/tx_state.h"
#include "core/delta/tx_delta.h"
#include "util/error.h"

namespace morvid {

// The deletion count read before a look at the committed graph, which the
// touches noted from that look carry. Made only before a look (or, for the
// looks a transaction's caller made, from the count it began with), so no
// touch carries a count read after its look.
class LookStamp {
 public:
  uint64_t since() const { return since_; }

 private:
  explicit LookStamp(uint64_t since) : since_(since) {}
  friend LookStamp stamp_before_look(const DbState& db);
  friend LookStamp stamp_at_begin(const TxState& tx);
  uint64_t since_;
};

inline LookStamp stamp_before_look(const DbState& db) { return LookStamp(db.graph.id_changes.now()); }
// Older than every look made in the transaction `tx` (read-only field).
inline LookStamp stamp_at_begin(const TxState& tx) { return LookStamp(tx.begin_deletions); }

// What the committed layers (the shared delta over the snapshot) hold at an
// id: what a transaction without MVCC sees beneath its own changes.
struct CommittedLook {
  LookStamp stamp;
  bool held;
};
CommittedLook look_committed_node(const DbState& db, uint64_t node);

// Notes the first touch of `node`: a look taken after `stamp` found a node
// there (`held`) or none. Only where the transaction's own changes do not
// name the node yet: else it touched it before. The caller holds the
// transaction's mutex. A no-op under MVCC.
inline void note_touched(const DbState& db, TxState& tx, uint64_t node, LookStamp stamp, bool held) {
  if (db.mvcc) return;
  if (tx.touched.empty() || tx.touched.back().node != node) tx.touched.push_back({node, stamp.since(), held});
}

// The same for nodes one look found, taking the transaction's mutex.
void note_touched_nodes(const DbState& db, TxState& tx, std::span<const uint64_t> nodes, LookStamp stamp);

// Notes an id drawn from the counter for a node of the transaction's; the
// caller holds its mutex. A no-op under MVCC.
inline void note_drawn(const DbState& db, TxState& tx, uint64_t id) {
  if (!db.mvcc) add_to_ranges(tx.drawn, id);
}

// What a transaction touched, moved out for its commit.
struct TouchedIds {
  std::vector<TouchedId> touched;
  IdRanges drawn;
  uint64_t begin_deletions = 0;
  uint64_t begin_chosen_ids = 0;
};

// The caller holds the transaction's mutex.
TouchedIds take_touched_ids(TxState& tx);

// The rule: Conflict naming every touched id that no longer holds what it
// held at the transaction's first touch. Takes the delta and snapshot locks
// (read) and the unmerged commits' lock. The caller keeps any commit from
// logging between this and its own log write (the commit mutex, or a
// checkpoint that refuses to switch after a commit). Without MVCC only.
Status check_touched_ids(DbState& db, uint64_t txid, TouchedIds& ids);

// The nodes a commit deletes and creates, registered as unmerged from its
// check on until the returned hold ends, which must be after its merge.
NodeIdChanges::Hold hold_until_merged(DbState& db, const TxDelta& delta);

// With the merge of a commit's changes, before they are merged, under the
// delta lock (write) and the snapshot lock (read): the nodes it deletes.
// Without MVCC only.
void note_merged_deletions(DbState& db, const TxDelta& delta);

}  // namespace morvid
