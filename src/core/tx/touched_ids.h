// Without MVCC a transaction reads the committed graph as it stands, not as
// it was when it began, so before it commits another thread's commit may
// change what an id it touched holds: delete the node there, give the free
// id a node, or both (a node made again under its id, upsert_node_by_id).
// Committed over that, the transaction would act on a node it never looked
// at: a write or an edge that outlives its node or lands on the one made
// later, a removal or a deletion that erases what that later node was given,
// one id given two nodes.
//
// So one rule holds at commit: every id the transaction touched (looked up
// for a write, removed something from, deleted, or gave a node) holds the
// node it held when the transaction first touched it, or is still free if it
// was, whatever the transaction itself did there since. Otherwise the commit
// is refused as a conflict naming the ids. "The same node" is told by the
// deletion count read before the look (core/db/node_id_changes.h): no merge
// past it deleted the id's node. The sets and adds the log holds are applied
// unchecked (replay, a replica's apply of records) and note nothing; a
// removal or deletion notes whoever calls it. Under MVCC the conflict check
// covers all of this, and nothing here runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/db/db_state.h"
#include "core/db/node_id_changes.h"
#include "core/db/tx_state.h"
#include "core/delta/tx_delta.h"
#include "util/error.h"

namespace morvid {

// The one way a call notes the ids it relies on (a write on a node, an edge
// at it, a deletion, a removal of anything on it, a creation at a chosen
// id). Made before the call looks at anything, so the deletion count a
// touch carries is always read before its look; it remembers what the looks
// found where the transaction's own changes do not name the id, and notes
// them as touches once the call goes ahead (a refused call notes nothing).
// Without a note here a commit cannot see the id change under it, so every
// call that changes something on a node makes one. Inactive under MVCC.
class TouchingLook {
 public:
  // For looks made from now on.
  TouchingLook(const DbState& db, TxState& tx);
  // For a node a look of the transaction's caller found, made at some time
  // since the transaction began: carries the count it began with.
  static TouchingLook since_begin(const DbState& db, TxState& tx);

  bool active() const { return active_; }

  // What the committed layers hold at `node`, looked at now (with the count
  // read under the same hold of the delta lock), remembered. The caller has
  // made sure the transaction's own changes do not name it; it may hold the
  // transaction's mutex.
  bool committed(uint64_t node);
  // A node the committed layers held at a look through a view made after
  // this object, where the transaction's own changes did not name it.
  void found(uint64_t node) {
    if (active_) seen_.push_back({node, since_, true});
  }
  // For a call that needs no answer (a removal, a deletion): looks at the
  // committed layers at `node` unless the transaction's own changes name it
  // or it was the last id the transaction touched. Caller holds the
  // transaction's mutex.
  void touch_locked(uint64_t node);

  // Notes what the looks found, each as a first touch unless the
  // transaction touched the id before. Caller holds the transaction's mutex
  // (note() takes it).
  void note_locked();
  void note();

 private:
  TouchingLook(const DbState& db, TxState& tx, uint64_t since);

  const DbState* db_;
  TxState* tx_;
  uint64_t since_;
  bool active_;
  absl::InlinedVector<TouchedId, 2> seen_;
};

// A change that relies on what `nodes` hold without needing an answer (a
// removal, a deletion), made once its record is logged (a record that could
// not be logged notes nothing): under one hold of the transaction's mutex,
// the look at each, `change(tx)`, and the touches noted.
template <typename Change>
void change_touching(const DbState& db, TxState& tx, std::initializer_list<uint64_t> nodes, Change&& change) {
  TouchingLook look(db, tx);
  std::lock_guard lock(tx.mutex);
  for (uint64_t n : nodes) look.touch_locked(n);
  change(tx);
  look.note_locked();
}

// Notes an id drawn from the counter for a node of the transaction's; the
// caller holds its mutex. A no-op under MVCC.
inline void note_drawn(const DbState& db, TxState& tx, uint64_t id) {
  if (!db.mvcc) add_to_ranges(tx.drawn, id);
}

// What a transaction touched, moved out for its commit.
struct TouchedIds {
  TouchedList touched;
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
