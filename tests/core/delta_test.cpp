#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/delta/merge.h"
#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"

namespace morvid {
namespace {

using EdgeList = std::vector<std::pair<uint32_t, uint64_t>>;
using EdgeTuple = std::tuple<uint64_t, uint32_t, uint64_t>;

const EdgeInBase nothing_beneath = [](uint64_t, uint32_t, uint64_t) { return false; };

// The edges a delta holds as `kind` at node n, one direction, ascending.
template <class Delta>
EdgeList held(const Delta& d, uint64_t n, bool out, uint8_t kind = edge_state::kAdded) {
  EdgeList edges;
  d.edges_at(n, out, kind, edges);
  return edges;
}

// Every edge a delta holds as `kind`.
template <class Delta>
std::set<EdgeTuple> edges_of(const Delta& d, uint8_t kind) {
  std::set<EdgeTuple> edges;
  d.for_each_edge(kind, [&](uint64_t s, uint32_t t, uint64_t o) { EXPECT_TRUE(edges.emplace(s, t, o).second); });
  return edges;
}

// Each edge is read alike from both ends and by a point read, the reads by
// node list no other edge (at the small ids the tests use and at every
// endpoint), and the kept edge counts match.
template <class Delta>
void expect_consistent(const Delta& d) {
  std::set<uint64_t> nodes;
  for (uint64_t n = 0; n <= 16; ++n) nodes.insert(n);
  for (uint8_t kind : {edge_state::kAdded, edge_state::kDeleted}) {
    for (const auto& [src, etype, dst] : edges_of(d, kind)) nodes.insert({src, dst});
  }
  for (uint8_t kind : {edge_state::kAdded, edge_state::kDeleted}) {
    const auto edges = edges_of(d, kind);
    for (const auto& [src, etype, dst] : edges) {
      EXPECT_EQ(kind == edge_state::kAdded ? d.is_edge_added(src, etype, dst) : d.is_edge_deleted(src, etype, dst),
                true);
    }
    std::map<uint64_t, EdgeList> want_out, want_in;
    for (const auto& [src, etype, dst] : edges) {
      want_out[src].emplace_back(etype, dst);
      want_in[dst].emplace_back(etype, src);
    }
    for (const uint64_t n : nodes) {
      for (auto* want : {&want_out, &want_in}) std::sort((*want)[n].begin(), (*want)[n].end());
      EXPECT_EQ(held(d, n, true, kind), want_out[n]) << n;
      EXPECT_EQ(held(d, n, false, kind), want_in[n]) << n;
    }
    EXPECT_EQ(edges.size(), kind == edge_state::kAdded ? d.added_edge_count : d.deleted_edge_count);
    // The health check's figure: one per node with added edges, per side.
    if (kind == edge_state::kAdded) {
      const size_t with_out = std::count_if(want_out.begin(), want_out.end(), [](auto& e) { return !e.second.empty(); });
      const size_t with_in = std::count_if(want_in.begin(), want_in.end(), [](auto& e) { return !e.second.empty(); });
      EXPECT_EQ(d.nodes_with_added_edges(), with_out + with_in);
    }
  }
  d.for_each_modified([&](uint64_t id, const NodeDelta&) { EXPECT_FALSE(d.is_node_created(id)) << id; });
  // A node's state alone reads as the whole lookup's: a shared delta answers
  // it from its runs' state bytes, not from their entries.
  d.for_each_created([&](uint64_t id, const NodeDelta&) { nodes.insert({id, id + 1}); });
  d.for_each_deleted([&](uint64_t id) { nodes.insert({id, id + 1}); });
  d.for_each_modified([&](uint64_t id, const NodeDelta&) { nodes.insert(id); });
  for (const uint64_t n : nodes) EXPECT_EQ(d.node_state_of(n), d.find_node(n).state) << n;
}

template <class Delta>
bool added(const Delta& d, uint64_t s, uint32_t t, uint64_t o) {
  return d.is_edge_added(s, t, o);
}
template <class Delta>
bool deleted(const Delta& d, uint64_t s, uint32_t t, uint64_t o) {
  return d.is_edge_deleted(s, t, o);
}

// The created ids holding a key, ascending.
template <class Delta>
std::vector<uint64_t> holders(const Delta& d, std::string_view key) {
  std::vector<uint64_t> ids;
  d.for_each_key_holder(key, [&](uint64_t id) {
    ids.push_back(id);
    return false;
  });
  return ids;
}

// Every edge's property changes, by (src, etype, dst); an edge visited twice
// shows as a failure.
template <class Delta>
std::map<EdgeTuple, PropMap> edge_props_of(const Delta& d) {
  std::map<EdgeTuple, PropMap> out;
  d.for_each_edge_props([&](const EdgeKey& e, const PropMap& props) {
    EXPECT_TRUE(out.emplace(EdgeTuple{e.src, e.etype, e.dst}, props).second);
  });
  return out;
}

// Every key held by a created record, with its holders.
template <class Delta>
std::map<std::string, std::vector<uint64_t>> keys_of(const Delta& d) {
  std::map<std::string, std::vector<uint64_t>> keys;
  d.for_each_created([&](uint64_t, const NodeDelta& rec) {
    if (rec.key && !keys.contains(*rec.key)) keys.emplace(*rec.key, holders(d, *rec.key));
  });
  EXPECT_EQ(keys.size(), d.key_count());
  return keys;
}

// What a shared delta must read as after its merges: each change of each
// merged transaction applied one by one, in a plain model, by the rules of
// the layers. The node records follow a transaction's own (the same rules
// for a node's records); the edges are settled against the snapshot as each
// change comes.
class Expected {
 public:
  const TxDelta& nodes() const { return nodes_; }
  const NameMap& new_labels() const { return nodes_.new_labels; }
  std::set<EdgeTuple> edges(uint8_t kind) const {
    std::set<EdgeTuple> out;
    for (const auto& [e, state] : edges_) {
      if (state & kind) out.insert(e);
    }
    return out;
  }
  const std::map<EdgeTuple, PropMap>& edge_props() const { return edge_props_; }
  const PropMap* edge_props(const EdgeKey& e) const {
    auto it = edge_props_.find(EdgeTuple{e.src, e.etype, e.dst});
    return it == edge_props_.end() ? nullptr : &it->second;
  }

  void create_node(uint64_t id, std::optional<std::string> key) { nodes_.create_node(id, std::move(key)); }
  void delete_node(uint64_t id) {
    nodes_.delete_node(id);
    // The edges added at it and the property changes of edges at it go.
    for (auto& [e, state] : edges_) {
      if (std::get<0>(e) == id || std::get<2>(e) == id) state &= static_cast<uint8_t>(~edge_state::kAdded);
    }
    std::erase_if(edge_props_, [id](const auto& p) { return std::get<0>(p.first) == id || std::get<2>(p.first) == id; });
  }
  // `in_base`: the snapshot holds the edge.
  void add_edge(const EdgeKey& e, bool in_base) {
    if (dead(e.src) || dead(e.dst)) return;
    uint8_t& state = edges_[EdgeTuple{e.src, e.etype, e.dst}];
    if (state & edge_state::kAdded) return;
    // Deleted here: added again as a fresh edge; else no second copy of an
    // edge visible beneath.
    if (!(state & edge_state::kDeleted) && in_base && !hidden(e)) return;
    state |= edge_state::kAdded;
  }
  void delete_edge(const EdgeKey& e, bool in_base) {
    edge_props_.erase(EdgeTuple{e.src, e.etype, e.dst});
    uint8_t& state = edges_[EdgeTuple{e.src, e.etype, e.dst}];
    state &= static_cast<uint8_t>(~edge_state::kAdded);
    if (in_base && !hidden(e)) state |= edge_state::kDeleted;
  }
  void set_edge_prop(const EdgeKey& e, uint32_t key, SharedValue value) {
    if (dead(e.src) || dead(e.dst)) return;
    edge_props_[EdgeTuple{e.src, e.etype, e.dst}].insert_or_assign(key, std::move(value));
  }

  // A transaction's changes, as a merge must take them: names; node
  // deletions, creations and changes; edge deletions, then additions; edge
  // property changes, those of an edge not visible afterwards gone.
  void replay(const TxDelta& tx, const EdgeInBase& in_snapshot) {
    const auto apply_changes = [&](uint64_t id, const NodeDelta& rec) {
      if (rec.labels_added) {
        for (uint32_t label : *rec.labels_added) nodes_.add_node_label(id, label);
      }
      if (rec.labels_removed) {
        for (uint32_t label : *rec.labels_removed) nodes_.remove_node_label(id, label);
      }
      if (rec.props) {
        for (const auto& [key, value] : *rec.props) nodes_.set_node_prop(id, key, value);
      }
    };
    for (const auto& [id, name] : tx.new_labels) nodes_.new_labels.insert_or_assign(id, name);
    tx.for_each_deleted([&](uint64_t id) { delete_node(id); });
    tx.for_each_created([&](uint64_t id, const NodeDelta& rec) {
      create_node(id, rec.key);
      apply_changes(id, rec);
    });
    tx.for_each_modified([&](uint64_t id, const NodeDelta& rec) { apply_changes(id, rec); });
    tx.for_each_edge(edge_state::kDeleted, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      delete_edge(EdgeKey{src, etype, dst}, in_snapshot(src, etype, dst));
    });
    tx.for_each_edge(edge_state::kAdded, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      add_edge(EdgeKey{src, etype, dst}, in_snapshot(src, etype, dst));
    });
    std::vector<EdgeKey> touched;
    tx.for_each_edge_props([&](const EdgeKey& e, const PropMap& props) {
      touched.push_back(e);
      for (const auto& [key, value] : props) set_edge_prop(e, key, value);
    });
    for (const EdgeKey& e : touched) {
      if (!visible(e, in_snapshot(e.src, e.etype, e.dst))) edge_props_.erase(EdgeTuple{e.src, e.etype, e.dst});
    }
  }

 private:
  bool dead(uint64_t id) const { return nodes_.is_node_dead(id); }
  bool hidden(const EdgeKey& e) const { return nodes_.is_node_deleted(e.src) || nodes_.is_node_deleted(e.dst); }
  uint8_t state(const EdgeKey& e) const {
    auto it = edges_.find(EdgeTuple{e.src, e.etype, e.dst});
    return it == edges_.end() ? 0 : it->second;
  }
  bool visible(const EdgeKey& e, bool in_base) const {
    if (dead(e.src) || dead(e.dst)) return false;
    if (state(e) & edge_state::kAdded) return true;
    if ((state(e) & edge_state::kDeleted) || hidden(e)) return false;
    return in_base;
  }

  TxDelta nodes_;
  std::map<EdgeTuple, uint8_t> edges_;
  std::map<EdgeTuple, PropMap> edge_props_;
};

// The reads the comparisons below take, of a delta or of the model.
template <class Delta>
const Delta& node_reads(const Delta& d) {
  return d;
}
const TxDelta& node_reads(const Expected& e) { return e.nodes(); }
template <class Delta>
std::set<EdgeTuple> edges_held(const Delta& d, uint8_t kind) {
  return edges_of(d, kind);
}
std::set<EdgeTuple> edges_held(const Expected& e, uint8_t kind) { return e.edges(kind); }
template <class Delta>
std::map<EdgeTuple, PropMap> edge_props_held(const Delta& d) {
  const std::map<EdgeTuple, PropMap> props = edge_props_of(d);
  EXPECT_EQ(props.size(), d.edge_prop_count());
  return props;
}
std::map<EdgeTuple, PropMap> edge_props_held(const Expected& e) { return e.edge_props(); }
template <class Delta>
const NameMap& labels_named(const Delta& d) {
  return d.new_labels;
}
const NameMap& labels_named(const Expected& e) { return e.new_labels(); }

TEST(DeltaMerge, EdgeRecordsNeverDuplicateWhatIsVisibleBeneath) {
  // (commits of one write to edge 1 -1-> 2, whether the snapshot holds it)
  // -> what the shared delta records
  enum Op { AddAbsent, AddPresent, DelAbsent, DelPresent };
  struct Case {
    std::vector<Op> ops;
    bool want_added, want_deleted;
  };
  const Case cases[] = {
      {{AddAbsent}, true, false},
      {{AddAbsent, AddAbsent}, true, false},
      {{AddPresent}, false, false},               // already visible: no second copy
      {{DelPresent}, false, true},
      {{DelPresent, DelPresent}, false, true},
      {{DelPresent, AddPresent}, true, true},     // a fresh edge over the deleted one
      {{AddAbsent, DelAbsent}, false, false},     // the deletion cancels the addition
      {{DelAbsent}, false, false},                // nothing there to delete
      {{DelAbsent, AddAbsent}, true, false},      // ...so a later add really adds
      {{AddAbsent, DelPresent}, false, true},     // a copy beneath stays deleted
      {{AddAbsent, AddPresent}, true, false},     // an addition recorded here stays
  };
  for (const Case& c : cases) {
    SharedDelta d;
    for (Op op : c.ops) {
      TxDelta tx;
      if (op == AddAbsent || op == AddPresent) {
        tx.note_edge_added(1, 1, 2);
      } else {
        tx.note_edge_deleted(1, 1, 2);
      }
      const bool present = op == AddPresent || op == DelPresent;
      merge_tx_delta(d, std::move(tx), [present](uint64_t, uint32_t, uint64_t) { return present; });
    }
    SCOPED_TRACE(::testing::PrintToString(c.ops));
    EXPECT_EQ(added(d, 1, 1, 2), c.want_added);
    EXPECT_EQ(deleted(d, 1, 1, 2), c.want_deleted);
    EXPECT_EQ(!held(d, 2, false).empty(), c.want_added);
    EXPECT_EQ(!held(d, 2, false, edge_state::kDeleted).empty(), c.want_deleted);
    expect_consistent(d);
  }
}

TEST(Delta, EdgeSetsIterateByTypeThenNeighbour) {
  TxDelta tx;
  tx.note_edge_added(1, 2, 9);
  tx.note_edge_added(1, 1, 7);
  tx.note_edge_added(1, 2, 3);
  tx.note_edge_added(4, 1, 3);
  EXPECT_EQ(held(tx, 1, true), (EdgeList{{1, 7}, {2, 3}, {2, 9}}));
  EXPECT_EQ(held(tx, 3, false), (EdgeList{{1, 4}, {2, 1}}));
  // The same once settled in a shared delta: left open, then sealed.
  SharedDelta d;
  merge_tx_delta_reusing(d, tx, nothing_beneath);
  EXPECT_EQ(held(d, 1, true), (EdgeList{{1, 7}, {2, 3}, {2, 9}}));
  EXPECT_EQ(held(d, 3, false), (EdgeList{{1, 4}, {2, 1}}));
  d.seal_edges();
  tx.note_edge_added(1, 1, 8);  // a second run, merged into the listing
  merge_tx_delta(d, std::move(tx), nothing_beneath);
  EXPECT_EQ(held(d, 1, true), (EdgeList{{1, 7}, {1, 8}, {2, 3}, {2, 9}}));
}

TEST(Delta, ACreatedNodeDeletedAgainLeavesNoTrace) {
  TxDelta d;
  d.create_node(5, "alice");
  d.add_node_label(5, 1);
  d.set_node_prop(5, 1, share_value(PropertyValue::integer(1)));
  d.note_edge_added(5, 1, 6);
  d.note_edge_added(7, 1, 5);
  d.note_edge_added(5, 1, 5);
  d.set_edge_prop({5, 1, 6}, 1, share_value(PropertyValue::null()));
  d.set_edge_prop({7, 1, 5}, 1, share_value(PropertyValue::null()));
  d.note_edge_added(7, 1, 6);  // unrelated edge survives
  d.delete_node(5);
  EXPECT_FALSE(d.is_node_created(5));
  EXPECT_FALSE(d.is_node_deleted(5));
  EXPECT_EQ(d.key_holder("alice"), std::nullopt);
  EXPECT_TRUE(held(d, 5, true).empty());
  EXPECT_TRUE(held(d, 5, false).empty());
  EXPECT_FALSE(added(d, 7, 1, 5));
  EXPECT_TRUE(added(d, 7, 1, 6));
  EXPECT_FALSE(d.any_edge_props());
  expect_consistent(d);
}

TEST(Delta, DeletingANodeFromBeneathDropsItsChangesAndAddedEdges) {
  TxDelta d;
  d.add_node_label(3, 1);
  d.set_node_prop(3, 2, share_value(PropertyValue::integer(1)));
  d.note_edge_added(3, 1, 4);
  d.note_edge_added(4, 1, 3);
  d.note_edge_deleted(3, 2, 4);  // a deleted edge beneath stays recorded
  d.delete_node(3);
  EXPECT_TRUE(d.is_node_deleted(3));
  EXPECT_TRUE(d.is_node_dead(3));
  EXPECT_EQ(d.node_delta(3), nullptr);
  EXPECT_TRUE(edges_of(d, edge_state::kAdded).empty());
  EXPECT_TRUE(deleted(d, 3, 2, 4));
  expect_consistent(d);

  // Nothing is recorded for a node that is gone, nor for edges at it.
  d.add_node_label(3, 1);
  d.set_node_prop(3, 1, share_value(PropertyValue::null()));
  d.note_edge_added(3, 1, 4);
  d.note_edge_added(8, 1, 3);
  d.set_edge_prop({3, 2, 4}, 1, share_value(PropertyValue::null()));
  EXPECT_EQ(d.node_delta(3), nullptr);
  EXPECT_TRUE(edges_of(d, edge_state::kAdded).empty());
  EXPECT_FALSE(d.any_edge_props());
}

TEST(Delta, ANodeDeletedAndCreatedAgainIsFresh) {
  TxDelta d;
  d.add_node_label(3, 1);
  d.set_node_prop(3, 1, share_value(PropertyValue::integer(1)));
  d.note_edge_added(3, 1, 4);
  d.set_edge_prop({3, 2, 4}, 1, share_value(PropertyValue::integer(2)));  // an edge beneath
  d.delete_node(3);
  d.create_node(3, std::nullopt);

  EXPECT_TRUE(d.is_node_created(3));
  EXPECT_TRUE(d.is_node_deleted(3));  // what lies beneath stays hidden
  EXPECT_FALSE(d.is_node_dead(3));
  const NodeDelta* rec = d.node_delta(3);
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->labels_added);
  EXPECT_FALSE(rec->props);
  EXPECT_FALSE(d.is_label_removed(3, 1));
  EXPECT_FALSE(added(d, 3, 1, 4));
  EXPECT_EQ(d.edge_props({3, 2, 4}), nullptr);

  // The old edge beneath is hidden, so adding it again records a new edge,
  // which a commit keeps over the snapshot's.
  d.note_edge_added(3, 2, 4);
  EXPECT_TRUE(added(d, 3, 2, 4));
  EXPECT_EQ(d.edge_props({3, 2, 4}), nullptr);
  SharedDelta shared;
  merge_tx_delta(shared, TxDelta(d), [](uint64_t s, uint32_t t, uint64_t o) { return s == 3 && t == 2 && o == 4; });
  EXPECT_TRUE(added(shared, 3, 2, 4));
  EXPECT_TRUE(shared.is_node_deleted(3) && shared.is_node_created(3));
  EXPECT_EQ(shared.edge_props({3, 2, 4}), nullptr);
  d.add_node_label(3, 5);
  d.remove_node_label(3, 6);
  EXPECT_TRUE(d.is_label_added(3, 5));
  EXPECT_FALSE(d.node_delta(3)->labels_removed);

  // Deleted once more: dead again, with nothing left of the fresh node.
  d.delete_node(3);
  EXPECT_TRUE(d.is_node_dead(3));
  EXPECT_TRUE(edges_of(d, edge_state::kAdded).empty());
  expect_consistent(d);
}

TEST(Delta, LabelChangesLastOneWins) {
  TxDelta d;
  d.add_node_label(1, 7);
  d.remove_node_label(1, 7);
  EXPECT_FALSE(d.is_label_added(1, 7));
  EXPECT_TRUE(d.is_label_removed(1, 7));
  d.add_node_label(1, 7);
  EXPECT_TRUE(d.is_label_added(1, 7));
  EXPECT_FALSE(d.is_label_removed(1, 7));

  d.remove_node_label(2, 7);  // no record yet: one is made
  ASSERT_NE(d.node_delta(2), nullptr);
  ASSERT_FALSE(d.is_node_created(2));
  EXPECT_TRUE(d.is_label_removed(2, 7));

  d.create_node(3, std::nullopt);
  d.add_node_label(3, 7);
  d.remove_node_label(3, 7);
  ASSERT_NE(d.created_record(3), nullptr);
  EXPECT_TRUE(d.created_record(3)->labels_added->empty());
  EXPECT_FALSE(d.created_record(3)->labels_removed);
}

TEST(Delta, PropertyMarkersAndSharedValues) {
  TxDelta d;
  SharedValue v = share_value(PropertyValue::string("x"));
  d.set_node_prop(1, 2, v);
  d.for_each_node_prop(1, [&](uint32_t, const PropertyValue* held) { EXPECT_EQ(held, v.get()); });  // shared, not copied
  d.delete_node_prop(1, 2);
  ASSERT_TRUE(d.node_prop(1, 2).held);
  EXPECT_EQ(d.node_prop(1, 2).value, std::nullopt);  // a deletion marker
  d.set_node_prop(1, 2, v);
  EXPECT_EQ(d.node_prop(1, 2).value, PropertyValue::string("x"));
  EXPECT_FALSE(d.node_prop(1, 3).held);

  d.set_edge_prop({1, 2, 3}, 4, v);
  d.delete_edge_prop({1, 2, 3}, 4);
  ASSERT_NE(d.edge_prop({1, 2, 3}, 4), nullptr);
  EXPECT_EQ(*d.edge_prop({1, 2, 3}, 4), nullptr);
}

TEST(Delta, KeysFollowTheNodesThatHoldThem) {
  TxDelta d;
  d.create_node(2, "k");
  d.create_node(1, "k");
  d.create_node(3, "k");
  EXPECT_EQ(d.key_holder("k"), 1u);  // the lowest holder, as a snapshot names it
  EXPECT_EQ(holders(d, "k"), (std::vector<uint64_t>{1, 2, 3}));
  d.delete_node(1);  // the others keep the key
  EXPECT_EQ(d.key_holder("k"), 2u);
  d.delete_node(2);
  EXPECT_EQ(holders(d, "k"), (std::vector<uint64_t>{3}));
  d.delete_node(3);
  EXPECT_EQ(d.key_holder("k"), std::nullopt);

  d.create_node(3, "");  // the empty key is no key
  EXPECT_EQ(d.key_count(), 0u);
  ASSERT_NE(d.created_record(3), nullptr);
  EXPECT_EQ(d.created_record(3)->key, std::nullopt);
  d.create_node(4, "old");
  d.create_node(4, "new");  // a created record replaced drops its old key
  EXPECT_EQ(d.key_holder("old"), std::nullopt);
}

TEST(Delta, ClearEmptiesEverything) {
  TxDelta d;
  d.create_node(1, "a");
  d.delete_node(2);
  d.add_node_label(3, 1);
  d.note_edge_added(1, 1, 3);
  d.note_edge_deleted(3, 1, 1);
  d.set_edge_prop({1, 1, 3}, 1, nullptr);
  d.new_labels[1] = "L";
  d.new_etypes[1] = "E";
  d.new_propkeys[1] = "P";
  EXPECT_FALSE(d.empty());
  d.clear();
  EXPECT_TRUE(d.empty());
  d.delete_node(1);  // works as on a new delta; old edge-prop bookkeeping is gone
  d.note_edge_added(5, 1, 6);
  EXPECT_TRUE(added(d, 5, 1, 6));
}

// ---- merge at commit ----

// A shared delta holding what `tx` wrote, merged as a commit.
SharedDelta committed(TxDelta tx, const EdgeInBase& in_snapshot) {
  SharedDelta shared;
  merge_tx_delta(shared, std::move(tx), in_snapshot);
  return shared;
}

TEST(DeltaMerge, FoldsATransactionIntoTheSharedDelta) {
  const EdgeInBase snapshot_edge_1_2 = [](uint64_t s, uint32_t t, uint64_t o) { return s == 1 && t == 1 && o == 2; };

  {  // add then delete in one transaction: the shared delta does not change
    SharedDelta shared;
    TxDelta tx;
    tx.note_edge_added(1, 1, 2);
    tx.note_edge_deleted(1, 1, 2);
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_TRUE(shared.empty());
  }
  {  // re-adding an edge deleted by an earlier commit: a fresh edge over the
     // deleted snapshot edge, which keeps hiding the old one's properties
    TxDelta earlier, tx;
    earlier.note_edge_deleted(1, 1, 2);
    SharedDelta shared = committed(std::move(earlier), snapshot_edge_1_2);
    tx.note_edge_added(1, 1, 2);
    merge_tx_delta(shared, std::move(tx), snapshot_edge_1_2);
    EXPECT_TRUE(deleted(shared, 1, 1, 2));
    EXPECT_TRUE(added(shared, 1, 1, 2));
  }
  {  // adding an edge the snapshot holds records no second copy
    TxDelta earlier, tx;
    earlier.create_node(9, std::nullopt);  // not only names: the merge proper
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.note_edge_added(1, 1, 2);
    merge_tx_delta(shared, std::move(tx), snapshot_edge_1_2);
    EXPECT_FALSE(deleted(shared, 1, 1, 2));
    EXPECT_FALSE(added(shared, 1, 1, 2));
  }
  {  // deleting a node created by an earlier commit leaves nothing of it
    TxDelta earlier, tx;
    earlier.create_node(5, "k");
    earlier.note_edge_added(5, 1, 6);
    earlier.note_edge_added(6, 1, 5);
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.delete_node(5);
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_TRUE(shared.empty());
  }
  {  // labels: out of a created node's set; into labels_removed of a snapshot node
    TxDelta earlier, tx;
    earlier.create_node(5, std::nullopt);
    earlier.add_node_label(5, 1);
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.remove_node_label(5, 1);
    tx.remove_node_label(6, 1);
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_FALSE(shared.is_label_added(5, 1));
    EXPECT_TRUE(shared.is_label_removed(6, 1));
  }
  {  // the transaction's value or marker wins
    TxDelta earlier, tx;
    earlier.delete_node_prop(1, 1);
    earlier.set_edge_prop({1, 1, 2}, 1, share_value(PropertyValue::integer(1)));
    SharedDelta shared = committed(std::move(earlier), snapshot_edge_1_2);
    tx.set_node_prop(1, 1, share_value(PropertyValue::integer(2)));
    tx.delete_edge_prop({1, 1, 2}, 1);
    merge_tx_delta(shared, std::move(tx), snapshot_edge_1_2);
    EXPECT_EQ(shared.node_prop(1, 1).value, PropertyValue::integer(2));
    EXPECT_EQ(*shared.edge_prop({1, 1, 2}, 1), nullptr);
  }
  {  // keys: every holder stays one, the lowest is named
    TxDelta earlier, tx;
    earlier.create_node(1, "k");
    earlier.create_node(9, std::nullopt);
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.create_node(2, "k");
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_EQ(shared.key_holder("k"), 1u);
    TxDelta gone;
    gone.delete_node(1);
    merge_tx_delta(shared, std::move(gone), nothing_beneath);
    EXPECT_EQ(shared.key_holder("k"), 2u);
  }
}

TEST(DeltaMerge, ANodeDeletedAndCreatedAgainArrivesFresh) {
  TxDelta earlier, tx;
  earlier.add_node_label(3, 1);
  earlier.note_edge_added(3, 1, 4);
  SharedDelta shared = committed(std::move(earlier), nothing_beneath);
  tx.delete_node(3);
  tx.create_node(3, "again");
  tx.add_node_label(3, 2);
  tx.note_edge_added(3, 1, 4);
  merge_tx_delta(shared, std::move(tx), nothing_beneath);
  EXPECT_TRUE(shared.is_node_created(3));
  EXPECT_TRUE(shared.is_node_deleted(3));
  EXPECT_EQ(*shared.added_labels(3), LabelSet{2});
  EXPECT_EQ(shared.key_holder("again"), 3u);
  EXPECT_TRUE(added(shared, 3, 1, 4));
  expect_consistent(shared);
}

TEST(DeltaMerge, NoEdgeIsLeftAtANodeThatIsGone) {
  {  // the transaction added an edge at a node it then deleted
    TxDelta earlier, tx;
    earlier.create_node(5, std::nullopt);
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.note_edge_added(1, 1, 5);
    tx.delete_node(5);
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_TRUE(edges_of(shared, edge_state::kAdded).empty());
    EXPECT_FALSE(shared.is_node_created(5));
  }
  {  // another commit deleted the endpoint meanwhile
    TxDelta earlier, tx;
    earlier.delete_node(5);
    SharedDelta shared = committed(std::move(earlier), nothing_beneath);
    tx.note_edge_added(1, 1, 5);
    tx.set_edge_prop({1, 1, 5}, 1, share_value(PropertyValue::null()));
    merge_tx_delta(shared, std::move(tx), nothing_beneath);
    EXPECT_TRUE(edges_of(shared, edge_state::kAdded).empty());
    EXPECT_FALSE(shared.any_edge_props());
  }
}

// The property changes a delta holds of a node (a deletion as no value),
// read by its visit and checked against its point reads.
template <class Delta>
std::vector<std::pair<uint32_t, std::optional<PropertyValue>>> props_held(const Delta& d, uint64_t id) {
  std::vector<std::pair<uint32_t, std::optional<PropertyValue>>> props;
  d.for_each_node_prop(id, [&](uint32_t key, const PropertyValue* value) {
    props.emplace_back(key, value ? std::optional<PropertyValue>(*value) : std::nullopt);
  });
  for (const auto& [key, value] : props) {
    const HeldProp change = d.node_prop(id, key);
    EXPECT_TRUE(change.held) << id << " " << key;
    EXPECT_EQ(change.value, value) << id << " " << key;
  }
  return props;
}

// A node record with absent sets read as empty ones.
template <class DeltaA, class DeltaB>
void expect_same_record(const DeltaA& da, const NodeDelta& a, const DeltaB& db, const NodeDelta& b, uint64_t id) {
  auto labels = [](const std::optional<LabelSet>& s) { return s ? *s : LabelSet{}; };
  EXPECT_EQ(a.key, b.key) << id;
  EXPECT_EQ(labels(a.labels_added), labels(b.labels_added)) << id;
  EXPECT_EQ(labels(a.labels_removed), labels(b.labels_removed)) << id;
  EXPECT_EQ(props_held(da, id), props_held(db, id)) << id;
}

// The node records of a delta, however it holds them, read through its
// visits and checked against its point reads.
struct NodeRecordsRead {
  std::map<uint64_t, const NodeDelta*> created, modified;
  std::set<uint64_t> deleted;
};
template <class Delta>
NodeRecordsRead records_of(const Delta& d) {
  NodeRecordsRead r;
  d.for_each_created([&](uint64_t id, const NodeDelta& rec) {
    EXPECT_TRUE(r.created.emplace(id, &rec).second) << id;
    EXPECT_EQ(d.created_record(id), &rec) << id;
    EXPECT_EQ(d.node_delta(id), &rec) << id;
  });
  d.for_each_modified([&](uint64_t id, const NodeDelta& rec) {
    EXPECT_TRUE(r.modified.emplace(id, &rec).second) << id;
    EXPECT_EQ(d.node_delta(id), &rec) << id;
    EXPECT_FALSE(d.is_node_created(id)) << id;
  });
  d.for_each_deleted([&](uint64_t id) {
    EXPECT_TRUE(r.deleted.insert(id).second) << id;
    EXPECT_TRUE(d.is_node_deleted(id)) << id;
  });
  EXPECT_EQ(r.created.size(), d.created_count());
  EXPECT_EQ(r.modified.size(), d.modified_count());
  EXPECT_EQ(r.deleted.size(), d.deleted_count());
  return r;
}

// `a` (a delta) reads as `b` (a delta, or the model) does.
template <class A, class B>
void expect_same_delta(const A& a, const B& b) {
  const auto& na = node_reads(a);
  const auto& nb = node_reads(b);
  auto same_records = [&](const auto& x, const auto& y) {
    EXPECT_EQ(x.size(), y.size());
    for (const auto& [id, rec] : x) {
      auto it = y.find(id);
      ASSERT_TRUE(it != y.end()) << id;
      expect_same_record(na, *rec, nb, *it->second, id);
    }
  };
  const NodeRecordsRead ra = records_of(na), rb = records_of(nb);
  same_records(ra.created, rb.created);
  same_records(ra.modified, rb.modified);
  EXPECT_EQ(ra.deleted, rb.deleted);
  EXPECT_EQ(edges_held(a, edge_state::kAdded), edges_held(b, edge_state::kAdded));
  EXPECT_EQ(edges_held(a, edge_state::kDeleted), edges_held(b, edge_state::kDeleted));
  EXPECT_EQ(edge_props_held(a), edge_props_held(b));
  EXPECT_EQ(labels_named(a), labels_named(b));
  EXPECT_EQ(keys_of(na), keys_of(nb));
}

// Random changes to a transaction's delta over a few nodes, so that they
// collide: keys taken twice, nodes deleted and created again, edges at
// deleted nodes.
void random_changes(TxDelta& d, std::mt19937& rng, int count, int nodes = 6) {
  auto pick = [&rng](int n) { return static_cast<uint32_t>(rng() % static_cast<uint32_t>(n)); };
  // Every kind of value, picked by the node and key written (no draw of its
  // own, so the sequence of changes stays what it was).
  const std::vector<SharedValue> values = {
      share_value(PropertyValue::integer(7)),          share_value(PropertyValue::null()),
      share_value(PropertyValue::boolean(true)),       share_value(PropertyValue::floating(-0.5)),
      share_value(PropertyValue::string("")),          share_value(PropertyValue::string("short")),
      share_value(PropertyValue::string(std::string(40, 'x'))), share_value(PropertyValue::vector({})),
      share_value(PropertyValue::vector({1.5f, -2.0f, 3.25f})),  share_value(PropertyValue::integer(INT64_MIN))};
  for (int i = 0; i < count; ++i) {
    const uint64_t a = 1 + pick(nodes), b = 1 + pick(nodes);
    const SharedValue& value = values[(a * 3 + i) % values.size()];
    const uint32_t t = 1 + pick(2);
    switch (pick(11)) {
      case 0: {
        const uint32_t k = pick(4);
        d.create_node(a, k == 0 ? std::nullopt : std::optional<std::string>(std::string(1, char('a' + k))));
        break;
      }
      case 1: d.delete_node(a); break;
      case 2:
      case 3: d.note_edge_added(a, t, b); break;
      case 4: d.note_edge_deleted(a, t, b); break;
      case 5: d.add_node_label(a, t); break;
      case 6: d.remove_node_label(a, t); break;
      case 7: d.set_node_prop(a, t, pick(2) ? value : nullptr); break;
      case 8: d.set_edge_prop({a, t, b}, 1, pick(2) ? value : nullptr); break;
      case 9: d.new_labels.insert_or_assign(t, "L"); break;
      case 10:
        // Deleted and added again: a fresh edge, whose property changes
        // (set next) inherit nothing.
        d.note_edge_deleted(a, t, b);
        d.note_edge_added(a, t, b);
        d.set_edge_prop({a, t, b}, 2, value);
        break;
    }
  }
}

TEST(DeltaMerge, WholeMovesLeaveWhatTheReplayLeaves) {
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The snapshot the merge checks against.
    auto snapshot = [seed](uint64_t s, uint32_t t, uint64_t d) { return (s * 7 + t * 3 + d + seed) % 3 == 0; };
    SharedDelta shared;
    Expected expected;
    if (seed % 2 == 1) {
      TxDelta earlier;
      random_changes(earlier, rng, 1 + static_cast<int>(rng() % 6));
      expected.replay(earlier, snapshot);
      merge_tx_delta(shared, std::move(earlier), snapshot);
    }
    TxDelta tx;
    random_changes(tx, rng, 1 + static_cast<int>(rng() % 16));
    expected.replay(tx, snapshot);
    merge_tx_delta(shared, std::move(tx), snapshot);
    expect_same_delta(shared, expected);
    expect_consistent(shared);
    if (HasFailure()) return;
  }
}

// The log replay settles many transactions' changes into the shared delta's
// open entries and open edge writes and seals them together (at any point, and at
// the end): after every transaction its shared delta reads as one that
// sealed each transaction on its own, as the commit's merge does.
TEST(DeltaMerge, TransactionsSealedTogetherReadAsSealedOneByOne) {
  for (uint32_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto snapshot = [seed](uint64_t s, uint32_t t, uint64_t d) { return (s * 7 + t * 3 + d + seed) % 3 == 0; };
    SharedDelta one_by_one, together;
    TxDelta tx;
    const int transactions = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < transactions; ++i) {
      random_changes(tx, rng, 1 + static_cast<int>(rng() % 8), seed % 2 == 0 ? 6 : 16);
      if (seed % 25 == 0 && i == transactions / 2) {
        // A transaction large enough to have its additions sealed at once,
        // over what earlier ones left open.
        for (uint64_t k = 0; k < 5000; ++k) tx.note_edge_added(1 + k % 16, 1 + static_cast<uint32_t>(k / 16 % 2), 1 + k / 32);
      }
      merge_tx_delta(one_by_one, TxDelta(tx), snapshot);
      merge_tx_delta_reusing(together, tx, snapshot);
      EXPECT_TRUE(tx.empty());
      if (rng() % 4 == 0) {
        together.seal_edges();
        together.seal_nodes();
      }
      expect_same_delta(together, one_by_one);
      expect_consistent(together);
      if (HasFailure()) return;
    }
    together.seal_edges();
    together.seal_nodes();
    EXPECT_EQ(together.open_edge_count(), 0u);
    EXPECT_NE(together.sealed_edges(), nullptr);
    expect_same_delta(together, one_by_one);
    expect_consistent(together);
    if (HasFailure()) return;
  }
}

// Many commits into one shared delta seal a run each, merged at several
// depths; the shared delta must read as the model that took every change one
// by one: deletes and re-creations of sealed nodes, keys moving between
// them, changes to sealed records.
TEST(DeltaMerge, SealedNodeRunsReadAsTheChangesMadeOneByOne) {
  size_t most_runs = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto snapshot = [seed](uint64_t s, uint32_t t, uint64_t d) { return (s * 7 + t * 3 + d + seed) % 3 == 0; };
    SharedDelta shared;
    Expected expected;
    const int commits = 2 + static_cast<int>(rng() % 40);
    for (int c = 0; c < commits; ++c) {
      TxDelta tx;
      // A large commit now and then beneath runs of a few changes each.
      const int count = c == 0 ? 80 : 1 + static_cast<int>(rng() % (c % 9 == 0 ? 16 : 3));
      random_changes(tx, rng, count, 16);
      expected.replay(tx, snapshot);
      merge_tx_delta(shared, std::move(tx), snapshot);
      expect_same_delta(shared, expected);
      expect_consistent(shared);
      most_runs = std::max(most_runs, shared.node_run_count());
      if (HasFailure()) return;
    }
    // A replay's merge over the runs, its entries left open, reads the
    // same before and after they are sealed.
    SharedDelta open = shared;
    TxDelta tx;
    random_changes(tx, rng, 12, 16);
    expected.replay(tx, snapshot);
    merge_tx_delta_reusing(open, tx, snapshot);
    expect_same_delta(open, expected);
    expect_consistent(open);
    open.seal_edges();
    open.seal_nodes();
    open.seal_edge_props();
    expect_same_delta(open, expected);
    expect_consistent(open);
    if (HasFailure()) return;
  }
  EXPECT_GE(most_runs, 3u);  // runs did stack up
}

// A commit creating thousands of nodes the shared delta does not name is
// sealed as a run of its own; with small commits before and after it that
// delete, re-create, relabel and re-key those nodes, the shared delta must
// still read as the model that took every change one by one.
TEST(DeltaMerge, ALargeCreationSealedOnItsOwnReadsAsMadeOneByOne) {
  const SharedValue value = share_value(PropertyValue::string(std::string(20, 'v')));
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto snapshot = [seed](uint64_t s, uint32_t t, uint64_t d) { return (s * 7 + t * 3 + d + seed) % 3 == 0; };
    SharedDelta shared;
    Expected expected;
    const int commits = 3 + static_cast<int>(rng() % 12);
    // The large commit's ids start past what the first commit names (sealed
    // on their own) or among them (through the shared maps); later commits
    // change them either way.
    const uint64_t first = (seed % 4 < 2 ? 41 : 1) + rng() % 30;
    for (int c = 0; c < commits; ++c) {
      TxDelta tx;
      if (c == 1) {
        // Ids handed out in a stretch, or spread too far apart for a slot
        // per id; keys shared with the small commits' nodes and each other.
        const uint64_t step = seed % 2 ? 1 : 1000;
        for (uint64_t i = 0; i < 5000; ++i) {
          const uint64_t id = first + i * step;
          tx.create_node(id, i % 3 == 0 ? std::optional<std::string>(std::string(1, char('a' + i % 4)))
                                        : std::optional<std::string>("k" + std::to_string(i % 700)));
          tx.add_node_label(id, 1 + static_cast<uint32_t>(i % 2));
          tx.set_node_prop(id, 1, value);
        }
      } else {
        random_changes(tx, rng, 1 + static_cast<int>(rng() % 8), c == 0 ? 40 : 80);
      }
      expected.replay(tx, snapshot);
      merge_tx_delta(shared, std::move(tx), snapshot);
      expect_same_delta(shared, expected);
      expect_consistent(shared);
      if (HasFailure()) return;
    }
  }
}

// The log replay leaves a batch's entries open; a later transaction of the
// batch creating thousands of new nodes in ascending order has its column
// sealed as a run of its own. A node an open entry deleted and that column
// creates again must read as deleted and created again (a fresh node), not
// as the deletion alone.
TEST(DeltaMerge, ALargeColumnOverOpenEntriesKeepsWhatTheyNamed) {
  SharedDelta shared;
  TxDelta tx;
  tx.delete_node(100);        // a snapshot node
  tx.create_node(90, "old");  // named again by the column below
  merge_tx_delta_reusing(shared, tx, nothing_beneath);
  for (uint64_t id = 90; id < 90 + 5000; ++id) tx.create_node(id, "k" + std::to_string(id));
  merge_tx_delta_reusing(shared, tx, nothing_beneath);
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    if (sealed) shared.seal_nodes();
    EXPECT_TRUE(shared.is_node_created(100));
    EXPECT_TRUE(shared.is_node_deleted(100));
    EXPECT_EQ(shared.created_record(90)->key, "k90");
    EXPECT_EQ(shared.key_holder("old"), std::nullopt);
    EXPECT_EQ(shared.created_count(), 5000u);
    EXPECT_EQ(shared.deleted_count(), 1u);
  }
}

TEST(Delta, ABatchOfAddedEdgesIsNotedAsEdgeByEdge) {
  for (uint32_t seed = 0; seed < 500; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TxDelta batch;
    random_changes(batch, rng, static_cast<int>(rng() % 12));  // dead nodes, edges noted before
    TxDelta single = batch;
    // Ids from a few values (repeats, self-loops, dead endpoints) or spread
    // over all 64 bits, so that the grouping sorts on several digits.
    auto id = [&rng, seed]() -> uint64_t {
      if (seed % 3 == 0) return (uint64_t{rng()} << 32 | rng()) % 5 == 0 ? 1 + rng() % 6 : uint64_t{rng()} << 32 | rng();
      return 1 + rng() % (seed % 3 == 1 ? 6 : 5000);
    };
    std::vector<EdgeKey> edges(rng() % 300);
    for (EdgeKey& e : edges) e = EdgeKey{id(), 1 + static_cast<uint32_t>(rng() % 3), id()};
    batch.note_edges_added(edges);
    for (const EdgeKey& e : edges) single.note_edge_added(e.src, e.etype, e.dst);
    expect_same_delta(batch, single);
    EXPECT_EQ(batch.added_edge_count, single.added_edge_count);
    expect_consistent(batch);
    if (HasFailure()) return;
  }
}

TEST(DeltaMerge, IntoAnEmptySharedDeltaTheSnapshotDecidesTheEdges) {
  SharedDelta shared;
  TxDelta tx;
  tx.note_edge_added(1, 1, 2);  // the snapshot has it
  tx.note_edge_added(1, 1, 3);
  tx.note_edge_deleted(4, 1, 5);  // the snapshot does not
  tx.note_edge_deleted(4, 1, 6);
  tx.delete_node(7);
  merge_tx_delta(shared, std::move(tx), [](uint64_t s, uint32_t, uint64_t d) {
    return (s == 1 && d == 2) || (s == 4 && d == 6);
  });
  EXPECT_FALSE(added(shared, 1, 1, 2));
  EXPECT_TRUE(added(shared, 1, 1, 3));
  EXPECT_FALSE(deleted(shared, 4, 1, 5));
  EXPECT_TRUE(deleted(shared, 4, 1, 6));
  EXPECT_TRUE(shared.is_node_deleted(7));
  expect_consistent(shared);
}

// A reader holding the shared delta's names reads them as they stood while
// later commits and direct definitions add more, whether a commit takes the
// transaction whole (the shared delta holds only names) or lays it over.
TEST(DeltaMerge, HeldNamesReadAsTheyStoodWhileMoreAreDefined) {
  const EdgeInBase none = [](uint64_t, uint32_t, uint64_t) { return false; };
  for (const bool holds_changes : {false, true}) {
    SCOPED_TRACE(holds_changes);
    SharedDelta shared;
    TxDelta first;
    first.new_labels[1] = "A";
    if (holds_changes) first.create_node(1, std::nullopt);
    merge_tx_delta(shared, std::move(first), none);
    const std::shared_ptr<const NameMap::Map> held = shared.new_labels.hold();
    TxDelta second;
    second.new_labels[2] = "B";
    merge_tx_delta(shared, std::move(second), none);
    shared.new_labels.insert_or_assign(3, "C");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, (NameMap::Map{{1, "A"}}));
    EXPECT_EQ(shared.new_labels.size(), 3u);
    EXPECT_EQ(shared.new_labels.at(2), "B");
    const std::shared_ptr<const NameMap::Map> held_last = shared.new_labels.hold();
    shared.clear();
    EXPECT_EQ(*held, (NameMap::Map{{1, "A"}}));
    EXPECT_EQ(held_last->size(), 3u);
    EXPECT_TRUE(shared.new_labels.empty());
  }
}

// Sealed edge property changes changed again by a later commit and then
// removed, by an endpoint's deletion or the edge's: the shared delta reads as
// the model that took every change one by one, whether the commit seals at
// once or leaves its changes open (the log replay) until a seal.
TEST(DeltaMerge, SealedEdgePropertiesChangedAgainReadAsNeverSealed) {
  const SharedValue one = share_value(PropertyValue::integer(1));
  const SharedValue two = share_value(PropertyValue::integer(2));
  const EdgeKey e{1, 1, 2};
  const EdgeKey into{3, 1, 1};  // an edge found by its destination
  const EdgeInBase every_edge_beneath = [](uint64_t, uint32_t, uint64_t) { return true; };
  // Each change made to a transaction's delta and, settled, to the model.
  struct Both {
    TxDelta& tx;
    Expected& plain;
    void set_edge_prop(const EdgeKey& k, uint32_t key, const SharedValue& value) {
      tx.set_edge_prop(k, key, value);
      plain.set_edge_prop(k, key, value);
    }
    void delete_node(uint64_t id) {
      tx.delete_node(id);
      plain.delete_node(id);
    }
    void create_node(uint64_t id) {
      tx.create_node(id, std::nullopt);
      plain.create_node(id, std::nullopt);
    }
    void delete_edge(const EdgeKey& k) {
      tx.note_edge_deleted(k.src, k.etype, k.dst);
      plain.delete_edge(k, true);
    }
    void add_edge(const EdgeKey& k) {
      tx.note_edge_added(k.src, k.etype, k.dst);
      plain.add_edge(k, true);
    }
  };
  struct Case {
    const char* name;
    std::function<void(Both&)> then;
  };
  const std::vector<Case> cases = {
      {"changed", [&](Both& d) { d.set_edge_prop(e, 2, two); }},
      {"changed, source deleted",
       [&](Both& d) {
         d.set_edge_prop(e, 2, two);
         d.delete_node(1);
       }},
      {"changed, destination deleted",
       [&](Both& d) {
         d.set_edge_prop(e, 2, two);
         d.delete_node(2);
       }},
      {"changed, edge deleted",
       [&](Both& d) {
         d.set_edge_prop(into, 1, nullptr);
         d.delete_edge(into);
       }},
      {"edge deleted, added again, changed",
       [&](Both& d) {
         d.delete_edge(e);
         d.add_edge(e);
         d.set_edge_prop(e, 2, two);
       }},
      {"source deleted twice",
       [&](Both& d) {
         d.delete_node(1);
         d.create_node(1);
         d.delete_node(1);
       }},
  };
  for (const bool open : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (open ? ", left open" : ""));
      SharedDelta sealed;
      Expected plain;
      TxDelta first, then;
      Both before{first, plain};
      before.set_edge_prop(e, 1, one);
      before.set_edge_prop(into, 1, one);
      before.set_edge_prop({4, 1, 5}, 1, one);
      merge_tx_delta(sealed, std::move(first), every_edge_beneath);
      Both after{then, plain};
      c.then(after);
      if (open) {
        merge_tx_delta_reusing(sealed, then, every_edge_beneath);
      } else {
        merge_tx_delta(sealed, std::move(then), every_edge_beneath);
      }
      EXPECT_EQ(edge_props_held(sealed), plain.edge_props());
      for (const EdgeKey& k : {e, into}) EXPECT_EQ(sealed.edge_props(k) != nullptr, plain.edge_props(k) != nullptr);
      sealed.seal_edge_props();
      EXPECT_EQ(sealed.unsealed_edge_prop_count(), 0u);
      EXPECT_EQ(edge_props_held(sealed), plain.edge_props());
    }
  }
}

// Into a delta holding nothing the transaction's edge property changes are
// kept as they are, except those of edges that are not there afterwards.
TEST(DeltaMerge, IntoAnEmptySharedDeltaEdgePropertiesFollowTheEdges) {
  const auto snapshot = [](uint64_t s, uint32_t, uint64_t d) { return s == 1 && (d == 2 || d == 3); };
  const SharedValue one = share_value(PropertyValue::integer(1));
  SharedDelta shared;
  TxDelta tx;
  tx.note_edge_deleted(1, 1, 2);  // deleted and added again: a fresh edge with this value
  tx.note_edge_added(1, 1, 2);
  tx.set_edge_prop({1, 1, 2}, 1, one);
  tx.set_edge_prop({1, 1, 3}, 1, one);  // on the snapshot's edge
  tx.delete_edge_prop({1, 1, 3}, 2);
  tx.note_edge_added(4, 1, 5);
  tx.set_edge_prop({4, 1, 5}, 1, one);
  tx.set_edge_prop({6, 1, 7}, 1, one);  // an edge no layer holds (a concurrent commit deleted it)
  tx.set_edge_prop({8, 1, 9}, 1, one);  // at a node deleted afterwards
  tx.delete_node(9);
  Expected expected;
  expected.replay(tx, snapshot);
  merge_tx_delta(shared, std::move(tx), snapshot);
  expect_same_delta(shared, expected);
  EXPECT_TRUE(deleted(shared, 1, 1, 2) && added(shared, 1, 1, 2));
  EXPECT_EQ(*shared.edge_prop({1, 1, 2}, 1), one);
  ASSERT_NE(shared.edge_props({1, 1, 3}), nullptr);
  EXPECT_EQ(shared.edge_props({1, 1, 3})->size(), 2u);
  EXPECT_EQ(*shared.edge_prop({1, 1, 3}, 2), nullptr);
  EXPECT_EQ(*shared.edge_prop({4, 1, 5}, 1), one);
  EXPECT_EQ(shared.edge_props({6, 1, 7}), nullptr);
  EXPECT_EQ(shared.edge_props({8, 1, 9}), nullptr);
  EXPECT_EQ(shared.edge_prop_count(), 3u);
  // A later commit deleting an endpoint still finds the kept changes.
  TxDelta gone;
  gone.delete_node(5);
  merge_tx_delta(shared, std::move(gone), snapshot);
  EXPECT_EQ(shared.edge_props({4, 1, 5}), nullptr);
  EXPECT_EQ(shared.edge_prop_count(), 2u);
  expect_consistent(shared);
}

}  // namespace
}  // namespace morvid
