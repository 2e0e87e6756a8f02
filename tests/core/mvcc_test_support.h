// A miniature engine over the MVCC API for tests: a shared delta behind a
// reader-writer lock, per-transaction deltas, and the reads done in the
// engine's order (own delta, chains, shared delta). No snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/delta/merge.h"
#include "core/mvcc/mvcc_manager.h"

namespace morvid::mvcc_test {

// One transaction of the miniature engine: the txid and start timestamp from the manager's begin,
// plus the delta that holds its uncommitted writes until commit merges it into the shared delta.
struct Tx {
  uint64_t txid = 0;
  uint64_t start_ts = 0;
  TxDelta delta;
};

// Reads check the transaction's own delta first, then the version chains, then the shared delta.
// Each read takes the version lock, then the shared delta lock, and repeats until no commit
// slipped in between the two.
class MiniDb {
 public:
  explicit MiniDb(MvccOptions options = {}) : mvcc(options, 1, 1) {}

  // Each Tx is owned by the caller and is ended only by passing it by move to commit or rollback.
  // Its start_ts fixes which committed versions all of its reads can see.
  std::unique_ptr<Tx> begin() {
    auto tx = std::make_unique<Tx>();
    TxBegin b = mvcc.begin(next_txid);
    tx->txid = b.txid;
    tx->start_ts = b.start_ts;
    return tx;
  }

  // ---- writes (delta change, then write keys) ----
  void create_node(Tx& tx, uint64_t id) {
    // Every write first changes the transaction's delta and then records the matching conflict
    // key. A commit's conflict check therefore covers exactly the items the delta touched.
    tx.delta.create_node(id, std::nullopt);
    mvcc.record_write(tx.txid, ConflictKey::node(id));
  }
  void delete_node(Tx& tx, uint64_t id) {
    tx.delta.delete_node(id);
    mvcc.record_write(tx.txid, ConflictKey::node(id));
  }
  void set_prop(Tx& tx, uint64_t node, uint32_t key, std::optional<int64_t> value) {
    // An absent value means deleting the property. Setting and deleting record the same node_prop
    // key, so a delete conflicts with a concurrent set of that property.
    if (value) {
      tx.delta.set_node_prop(node, key, share_value(PropertyValue::integer(*value)));
    } else {
      tx.delta.delete_node_prop(node, key);
    }
    mvcc.record_write(tx.txid, ConflictKey::node_prop(node, key));
  }
  void add_label(Tx& tx, uint64_t node, uint32_t label) {
    // Adding and removing a label record the same node_label key, so the two conflict with each
    // other.
    tx.delta.add_node_label(node, label);
    mvcc.record_write(tx.txid, ConflictKey::node_label(node, label));
  }
  void remove_label(Tx& tx, uint64_t node, uint32_t label) {
    tx.delta.remove_node_label(node, label);
    mvcc.record_write(tx.txid, ConflictKey::node_label(node, label));
  }
  void add_edge(Tx& tx, const EdgeKey& e) {
    // An edge is identified by src, etype and dst, both in the delta and in its conflict key.
    tx.delta.note_edge_added(e.src, e.etype, e.dst);
    mvcc.record_write(tx.txid, ConflictKey::edge(e.src, e.etype, e.dst));
  }
  void delete_edge(Tx& tx, const EdgeKey& e) {
    tx.delta.note_edge_deleted(e.src, e.etype, e.dst);
    mvcc.record_write(tx.txid, ConflictKey::edge(e.src, e.etype, e.dst));
  }

  // The engine's commit: conflict check, "logging", then versions and merge
  // under the delta lock. `log_fails` simulates a full log after the check.
  Status commit(std::unique_ptr<Tx> tx, bool log_fails = false) {
    // A failed conflict check comes back as the commit's error before anything reaches the shared
    // delta.
    CommitTicket ticket = MORVID_TRY(mvcc.commit(tx->txid));
    if (log_fails) {
      // Withdrawing takes back the ticket's keys and timestamp. A transaction that began earlier
      // then does not conflict with a commit that never happened.
      mvcc.withdraw_commit(ticket);
      return fail(DbError::Kind::WalBufferFull);
    }
    // The exclusive lock covers both version recording and the merge. A reader holding the shared
    // lock sees either neither step or both.
    std::unique_lock<std::shared_mutex> hold(delta_mutex);
    // Versions are recorded while shared still holds the state from before this commit, so the
    // order of these two calls matters.
    mvcc.record_commit_versions(ticket, tx->delta, shared, nullptr);
    // The callback passed to the merge answers false for every triple it is asked about.
    merge_tx_delta(shared, std::move(tx->delta), [](uint64_t, uint32_t, uint64_t) { return false; });
    return {};
  }
  // Only the manager is told about a rollback. The transaction's delta is dropped with the Tx and
  // never reaches shared.
  void rollback(std::unique_ptr<Tx> tx) { mvcc.abort(tx->txid); }

  // ---- reads ----
  MvccReader reader(const Tx* tx) const {
    // A null tx reads as a reader without a transaction. The visibility tests expect it to see the
    // same state as a transaction begun after the last commit.
    return tx ? MvccReader{tx->txid, tx->start_ts} : mvcc.reader_without_tx();
  }

  bool node_exists(const Tx* tx, uint64_t node) {
    // A node this transaction deleted and did not re-create is gone. One it created exists,
    // whatever the committed state says.
    if (tx && tx->delta.is_node_deleted(node) && !tx->delta.is_node_created(node)) return false;
    if (tx && tx->delta.is_node_created(node)) return true;
    MvccReader r = reader(tx);
    // The chain verdict and the shared delta are read under two different locks. If the change
    // epoch moved between the two reads, a commit fell between them and they may disagree, so the
    // loop starts over.
    for (;;) {
      ChainVerdict v;
      uint64_t epoch;
      {
        auto hold = mvcc.lock_versions();
        epoch = mvcc.versions().change_epoch();
        v = mvcc.versions().node_state(node, r);
      }
      std::shared_lock<std::shared_mutex> delta(delta_mutex);
      if (epoch != mvcc.versions().change_epoch()) continue;
      // A chain verdict overrides the shared delta. None means the node has no chain for this
      // reader, so the merged shared delta is current for it.
      if (v != ChainVerdict::None) return v == ChainVerdict::Present;
      return shared.is_node_created(node);
    }
  }

  std::optional<int64_t> prop(const Tx* tx, uint64_t node, uint32_t key) {
    if (tx) {
      // A node this transaction deleted shows no properties, even those it set itself.
      if (tx->delta.is_node_dead(node)) return std::nullopt;
      if (HeldProp v = tx->delta.node_prop(node, key); v.held) return as_int(v.value);
      // A node this transaction created has no committed properties to fall back on.
      if (tx->delta.is_node_created(node)) return std::nullopt;
    }
    MvccReader r = reader(tx);
    for (;;) {
      ChainVerdict state;
      std::optional<SharedValue> chain;
      uint64_t epoch;
      {
        auto hold = mvcc.lock_versions();
        epoch = mvcc.versions().change_epoch();
        state = mvcc.versions().node_state(node, r);
        chain = mvcc.versions().visible_node_prop(node, key, r);
      }
      std::shared_lock<std::shared_mutex> delta(delta_mutex);
      if (epoch != mvcc.versions().change_epoch()) continue;
      // A visible chain version wins even when it is a deletion. Its null value becomes nullopt
      // through as_int.
      if (chain) return as_int(*chain);
      if (state == ChainVerdict::Absent) return std::nullopt;
      // The shared delta's deletion applies only when there is no chain. An Absent verdict already
      // covers a deletion the reader can see.
      if (state == ChainVerdict::None && shared.is_node_dead(node)) return std::nullopt;
      if (HeldProp v = shared.node_prop(node, key); v.held) return as_int(v.value);
      return std::nullopt;
    }
  }

  std::vector<uint32_t> labels(const Tx* tx, uint64_t node) {
    if (tx && tx->delta.is_node_dead(node)) return {};
    MvccReader r = reader(tx);
    for (;;) {
      ChainVerdict state;
      std::vector<std::pair<uint32_t, bool>> overlay;
      uint64_t epoch;
      {
        auto hold = mvcc.lock_versions();
        epoch = mvcc.versions().change_epoch();
        state = mvcc.versions().node_state(node, r);
        overlay = mvcc.versions().visible_node_labels(node, r);
      }
      std::shared_lock<std::shared_mutex> delta(delta_mutex);
      if (epoch != mvcc.versions().change_epoch()) continue;
      if (state == ChainVerdict::Absent) return {};
      if (state == ChainVerdict::None && shared.is_node_dead(node)) return {};
      // Labels are built in layers, and each later layer wins: the shared delta's added labels
      // minus its removals, then the chain overlay, then the transaction's own additions and
      // removals.
      LabelSet set;
      if (const LabelSet* added = shared.added_labels(node)) set = *added;
      for (auto it = set.begin(); it != set.end();) {
        if (shared.is_label_removed(node, *it)) {
          it = set.erase(it);
        } else {
          ++it;
        }
      }
      // Each overlay pair is a label and whether it is present for this reader. True inserts the
      // label and false erases it.
      for (const auto& [label, present] : overlay) {
        if (present) {
          set.insert(label);
        } else {
          set.erase(label);
        }
      }
      if (tx) {
        if (const LabelSet* added = tx->delta.added_labels(node)) set.insert(added->begin(), added->end());
        for (auto it = set.begin(); it != set.end();) {
          if (tx->delta.is_label_removed(node, *it)) {
            it = set.erase(it);
          } else {
            ++it;
          }
        }
      }
      std::vector<uint32_t> out(set.begin(), set.end());
      // The result is sorted so that tests can compare it with fixed vectors whatever order
      // LabelSet keeps.
      std::sort(out.begin(), out.end());
      return out;
    }
  }

  bool edge_exists(const Tx* tx, const EdgeKey& e) {
    if (tx) {
      // An edge whose endpoint this transaction deleted does not exist, even if the edge itself
      // was added.
      if (tx->delta.is_node_dead(e.src) || tx->delta.is_node_dead(e.dst)) return false;
      if (tx->delta.is_edge_deleted(e.src, e.etype, e.dst)) return false;
      if (tx->delta.is_edge_added(e.src, e.etype, e.dst)) return true;
    }
    MvccReader r = reader(tx);
    for (;;) {
      ChainVerdict s, d, edge;
      uint64_t epoch;
      {
        auto hold = mvcc.lock_versions();
        epoch = mvcc.versions().change_epoch();
        s = mvcc.versions().node_state(e.src, r);
        d = mvcc.versions().node_state(e.dst, r);
        edge = mvcc.versions().edge_state(e, r);
      }
      std::shared_lock<std::shared_mutex> delta(delta_mutex);
      if (epoch != mvcc.versions().change_epoch()) continue;
      // Endpoints are checked before the edge's own verdict. A deleted node hides its edges
      // without any edge version; the visibility test for "node deleted" expects the edge to be
      // gone.
      if (s == ChainVerdict::Absent || d == ChainVerdict::Absent) return false;
      if (s == ChainVerdict::None && shared.is_node_dead(e.src)) return false;
      if (d == ChainVerdict::None && shared.is_node_dead(e.dst)) return false;
      if (edge != ChainVerdict::None) return edge == ChainVerdict::Present;
      return shared.is_edge_added(e.src, e.etype, e.dst);
    }
  }

  // The members are public so that tests can drive the manager, the lock and the shared delta
  // directly, as the begin-during-commit test does.
  MvccManager mvcc;
  std::atomic<uint64_t> next_txid{1};
  // Guards shared. Commit holds it exclusively, and reads hold it shared only after releasing the
  // version lock.
  std::shared_mutex delta_mutex;
  SharedDelta shared;

 private:
  // A null value, which marks a deletion, and a non-integer value both read as nullopt.
  static std::optional<int64_t> as_int(const SharedValue& v) {
    if (!v || !v->if_int()) return std::nullopt;
    return v->as_int();
  }
  static std::optional<int64_t> as_int(const std::optional<PropertyValue>& v) {
    if (!v || !v->if_int()) return std::nullopt;
    return v->as_int();
  }
};

}  // namespace morvid::mvcc_test
