// The node records of deltas against a plain model of what they mean: random
// creations (one by one, and batches of new ids with their values, which a
// delta keeps in its column of created records), deletions, creations again,
// label and property changes, edge property changes and edge deletions, in
// transactions merged into a shared delta that seals at every merge or, as
// the log replay does, now and then. A reader may hold the shared delta's
// sealed runs as they stand: what they read must not change while the writer
// merges, stages and seals over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/delta/merge.h"
#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"

namespace morvid {
namespace {

// What a delta holds of one node, as its header describes it.
struct ModelNode {
  bool created = false;  // the record is the node's whole state
  bool deleted = false;  // the version beneath is gone
  bool record = false;   // a created record or a record of changes exists
  std::optional<std::string> key;
  std::set<uint32_t> added, removed;
  std::map<uint32_t, std::optional<PropertyValue>> props;
};

using Edge = std::tuple<uint64_t, uint32_t, uint64_t>;
using ModelProps = std::map<uint32_t, std::optional<PropertyValue>>;

EdgeKey key_of(const Edge& e) { return EdgeKey{std::get<0>(e), std::get<1>(e), std::get<2>(e)}; }

struct Model {
  std::map<uint64_t, ModelNode> nodes;
  // Every edge is taken to exist beneath: one is visible unless it or an
  // endpoint's version beneath is deleted here.
  std::map<Edge, ModelProps> edge_props;
  std::set<Edge> edges_deleted;

  bool deleted(uint64_t id) const {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second.deleted;
  }
  bool dead(uint64_t id) const {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second.deleted && !it->second.created;
  }
  bool visible(const Edge& e) const {
    return !deleted(std::get<0>(e)) && !deleted(std::get<2>(e)) && !edges_deleted.contains(e);
  }
  void set_edge_prop(const Edge& e, uint32_t key, const SharedValue& value) {
    if (dead(std::get<0>(e)) || dead(std::get<2>(e))) return;
    edge_props[e][key] = value ? std::optional<PropertyValue>(value->clone()) : std::nullopt;
  }
  // The deletion is recorded only while both endpoints' versions beneath
  // stand; the edge's property changes go either way.
  void delete_edge(const Edge& e) {
    edge_props.erase(e);
    if (!deleted(std::get<0>(e)) && !deleted(std::get<2>(e))) edges_deleted.insert(e);
  }

  void create(uint64_t id, std::optional<std::string> key) {
    ModelNode& n = nodes[id];
    const bool deleted = n.deleted;
    n = ModelNode{.created = true, .deleted = deleted, .record = true};
    if (key && !key->empty()) n.key = std::move(key);
  }
  void remove(uint64_t id) {
    ModelNode& n = nodes[id];
    const bool deleted = n.deleted || !n.created;
    n = ModelNode{.deleted = deleted};
    std::erase_if(edge_props, [id](const auto& entry) {
      return std::get<0>(entry.first) == id || std::get<2>(entry.first) == id;
    });
  }
  // The record a change goes to; null for a node deleted here and not created
  // again.
  ModelNode* changed(uint64_t id) {
    ModelNode& n = nodes[id];
    if (!n.created && n.deleted) return nullptr;
    n.record = true;
    return &n;
  }
  void add_label(uint64_t id, uint32_t label) {
    if (ModelNode* n = changed(id)) {
      n->removed.erase(label);
      n->added.insert(label);
    }
  }
  void remove_label(uint64_t id, uint32_t label) {
    if (ModelNode* n = changed(id)) {
      n->added.erase(label);
      if (!n->created) n->removed.insert(label);
    }
  }
  void set_prop(uint64_t id, uint32_t key, const SharedValue& value) {
    if (ModelNode* n = changed(id)) n->props[key] = value ? std::optional<PropertyValue>(value->clone()) : std::nullopt;
  }
  // A transaction's records laid over these, as a commit does.
  void merge(const Model& tx) {
    for (const auto& [id, n] : tx.nodes) {
      if (n.deleted) remove(id);
    }
    for (const auto& [id, n] : tx.nodes) {
      if (!n.record) continue;
      if (n.created) create(id, n.key);
      for (uint32_t label : n.added) add_label(id, label);
      for (uint32_t label : n.removed) remove_label(id, label);
      for (const auto& [key, value] : n.props) {
        set_prop(id, key, value ? share_value(value->clone()) : nullptr);
      }
    }
    for (const Edge& e : tx.edges_deleted) delete_edge(e);
    // The changes of an edge not visible afterwards go.
    for (const auto& [e, props] : tx.edge_props) {
      if (!visible(e)) {
        edge_props.erase(e);
        continue;
      }
      for (const auto& [key, value] : props) set_edge_prop(e, key, value ? share_value(value->clone()) : nullptr);
    }
  }
};

std::set<uint32_t> labels_of(const std::optional<LabelSet>& s) {
  return s ? std::set<uint32_t>(s->begin(), s->end()) : std::set<uint32_t>{};
}

// The keys the writer below hands out ("" is no key).
const std::vector<std::string> kKeys = {"a", "b", "c", "d"};

// Every key held by a created node of the model, with its holders ascending.
std::map<std::string, std::vector<uint64_t>> model_holders(const Model& model) {
  std::map<std::string, std::vector<uint64_t>> holders;
  for (const auto& [id, n] : model.nodes) {
    if (n.created && n.key) holders[*n.key].push_back(id);
  }
  return holders;
}

// How many ids the column's bounds alone decided (so that the check of that
// shortcut below is known to have run).
size_t checked_by_bounds = 0;

// Every read of the node records against the model, for the ids up to `top`.
template <class Delta>
void expect_reads_as(const Delta& d, const Model& model, uint64_t top) {
  size_t created = 0, deleted = 0, modified = 0;
  std::vector<uint64_t> created_ids;
  const std::map<std::string, std::vector<uint64_t>> holders = model_holders(model);
  for (const auto& [id, n] : model.nodes) {
    created += n.created;
    deleted += n.deleted;
    modified += n.record && !n.created;
    if (n.created) created_ids.push_back(id);
  }
  EXPECT_EQ(d.created_count(), created);
  EXPECT_EQ(d.deleted_count(), deleted);
  EXPECT_EQ(d.modified_count(), modified);
  EXPECT_EQ(d.created_ids(), created_ids);
  EXPECT_EQ(d.key_count(), holders.size());
  if constexpr (std::is_same_v<Delta, SharedDelta>) {
    EXPECT_EQ(d.created_keys_distinct(),
              std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h.second.size() == 1; }));
  }
  for (const std::string& key : kKeys) {
    auto it = holders.find(key);
    const std::vector<uint64_t> want = it == holders.end() ? std::vector<uint64_t>{} : it->second;
    std::vector<uint64_t> got;
    d.for_each_key_holder(key, [&](uint64_t id) {
      got.push_back(id);
      return false;
    });
    EXPECT_EQ(got, want) << key;
    EXPECT_EQ(d.key_holder(key), want.empty() ? std::nullopt : std::optional(want.front())) << key;
  }
  for (uint64_t id = 1; id <= top; ++id) {
    auto it = model.nodes.find(id);
    const ModelNode n = it == model.nodes.end() ? ModelNode{} : it->second;
    ASSERT_EQ(d.is_node_created(id), n.created) << id;
    ASSERT_EQ(d.is_node_deleted(id), n.deleted) << id;
    if constexpr (std::is_same_v<Delta, TxDelta>) {
      if (const std::optional<bool> by_bounds = d.created_by_column_bounds(id)) {
        ++checked_by_bounds;
        ASSERT_EQ(*by_bounds, n.created) << id;
        if (!*by_bounds) {
          ASSERT_FALSE(n.deleted) << id;
        }
      }
    }
    const NodeDelta* rec = d.node_delta(id);
    ASSERT_EQ(rec != nullptr, n.record) << id;
    EXPECT_EQ(d.created_record(id) != nullptr, n.created) << id;
    if (!rec) continue;
    EXPECT_EQ(rec->key, n.created ? n.key : std::nullopt) << id;
    EXPECT_EQ(labels_of(rec->labels_added), n.added) << id;
    EXPECT_EQ(labels_of(rec->labels_removed), n.removed) << id;
    std::map<uint32_t, std::optional<PropertyValue>> props;
    d.for_each_node_prop(id, [&](uint32_t key, const PropertyValue* value) {
      EXPECT_TRUE(props.emplace(key, value ? std::optional<PropertyValue>(*value) : std::nullopt).second);
    });
    EXPECT_EQ(props, n.props) << id;
    for (uint32_t key = 0; key < 4; ++key) {
      const HeldProp change = d.node_prop(id, key);
      auto p = n.props.find(key);
      EXPECT_EQ(change.held, p != n.props.end()) << id << " " << key;
      if (p != n.props.end()) {
        EXPECT_EQ(change.value, p->second) << id << " " << key;
      }
    }
  }
}

ModelProps props_of(const PropMap& props) {
  ModelProps out;
  for (const auto& [key, value] : props) out.emplace(key, value ? std::optional(value->clone()) : std::nullopt);
  return out;
}

// Every read of the edge property changes against the model, for the edges
// in `edges`.
template <class Delta>
void expect_edge_props_as(const Delta& d, const Model& model, const std::set<Edge>& edges) {
  EXPECT_EQ(d.edge_prop_count(), model.edge_props.size());
  std::map<Edge, ModelProps> walked;
  d.for_each_edge_props([&](const EdgeKey& e, const PropMap& props) {
    EXPECT_TRUE(walked.emplace(Edge{e.src, e.etype, e.dst}, props_of(props)).second);
  });
  EXPECT_EQ(walked, model.edge_props);
  for (const Edge& e : edges) {
    auto it = model.edge_props.find(e);
    const PropMap* props = d.edge_props(key_of(e));
    ASSERT_EQ(props != nullptr, it != model.edge_props.end()) << std::get<0>(e) << " " << std::get<2>(e);
    if (!props) continue;
    EXPECT_EQ(props_of(*props), it->second);
    for (uint32_t key = 0; key < 3; ++key) {
      const SharedValue* value = d.edge_prop(key_of(e), key);
      auto p = it->second.find(key);
      ASSERT_EQ(value != nullptr, p != it->second.end()) << key;
      if (value) {
        EXPECT_EQ(*value ? std::optional((*value)->clone()) : std::nullopt, p->second);
      }
    }
  }
}

// Each run's own lookups against a scan of its entries: every entry found
// by its edge, and the entries at each node up to `top` (by source and by
// destination, a loop once) found by the node.
void expect_runs_find_their_entries(std::span<const EdgePropRunPtr> runs, uint64_t top) {
  for (const EdgePropRunPtr& run : runs) {
    for (const EdgePropEntry& entry : run->entries()) {
      EXPECT_EQ(run->find(entry.edge), &entry) << entry.edge.src << " " << entry.edge.dst;
    }
    for (uint64_t node = 0; node <= top; ++node) {
      std::vector<const EdgePropEntry*> want, got;
      for (const EdgePropEntry& entry : run->entries()) {
        if (entry.edge.src == node || entry.edge.dst == node) want.push_back(&entry);
      }
      run->for_each_at(node, [&](const EdgePropEntry& entry) { got.push_back(&entry); });
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << node;
    }
  }
}

// A held stack of sealed edge property runs against the model of its time.
void expect_held_edge_props_as(const EdgePropRunStack& runs, const Model& model, const std::set<Edge>& edges) {
  std::map<Edge, ModelProps> walked;
  for_each_newest_edge_props(runs, [&](const EdgePropEntry& entry) {
    EXPECT_TRUE(walked.emplace(Edge{entry.edge.src, entry.edge.etype, entry.edge.dst}, props_of(entry.props)).second);
  });
  EXPECT_EQ(walked, model.edge_props);
  for (const Edge& e : edges) {
    const EdgePropEntry* entry = find_newest_edge_props(runs, key_of(e));
    auto it = model.edge_props.find(e);
    ASSERT_EQ(entry && entry->live, it != model.edge_props.end());
    if (it != model.edge_props.end()) {
      EXPECT_EQ(props_of(entry->props), it->second);
    }
  }
}

// A held stack of sealed node runs against the model as it stood when the
// stack was taken: the newest entry of each id, and the walk over them.
void expect_held_reads_as(const NodeRunStack& runs, const Model& model, uint64_t top) {
  std::vector<uint64_t> walked, named;
  for_each_newest(runs, [&](const NodeEntry& e, const NodeRun&) { walked.push_back(e.id); });
  for (uint64_t id = 1; id <= top; ++id) {
    auto it = model.nodes.find(id);
    const ModelNode n = it == model.nodes.end() ? ModelNode{} : it->second;
    if (n.created || n.deleted || n.record) named.push_back(id);
    const NodeFound found = find_newest(runs, id);
    const uint8_t state = found.entry ? found.entry->state : 0;
    ASSERT_EQ((state & node_state::kCreated) != 0, n.created) << id;
    ASSERT_EQ((state & node_state::kDeleted) != 0, n.deleted) << id;
    ASSERT_EQ((state & (node_state::kCreated | node_state::kModified)) != 0, n.record) << id;
    if (!n.record) continue;
    const NodeDelta& rec = found.entry->rec;
    EXPECT_EQ(rec.key, n.created ? n.key : std::nullopt) << id;
    EXPECT_EQ(labels_of(rec.labels_added), n.added) << id;
    EXPECT_EQ(labels_of(rec.labels_removed), n.removed) << id;
    std::map<uint32_t, std::optional<PropertyValue>> props;
    for (const PropRecord& r : found.run->props_of(*found.entry)) {
      props.emplace(r.key, r.tag == kDeletedProp ? std::nullopt : std::optional(found.run->value_of(r)));
    }
    EXPECT_EQ(props, n.props) << id;
  }
  EXPECT_EQ(walked, named);
  // The runs' key directories, each holder checked against the newest entry
  // of its id, as the delta's key lookups read them.
  std::map<std::string, std::vector<uint64_t>> keys;
  for (const NodeRunPtr& run : runs) {
    run->keys().for_each([&](std::string_view key, uint64_t id) {
      const NodeEntry* e = find_newest(runs, id).entry;
      if (e && (e->state & node_state::kCreated) && e->rec.key == key) keys[std::string(key)].push_back(id);
    });
  }
  for (auto& [key, ids] : keys) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  EXPECT_EQ(keys, model_holders(model));
}

class Writer {
 public:
  Writer(std::mt19937& rng, uint64_t& next_id) : rng_(rng), next_id_(next_id) {}

  // The edges any change touched.
  const std::set<Edge>& edges() const { return edges_; }

  // One random change to a transaction's delta and to its model.
  void change(TxDelta& d, Model& model) {
    const uint64_t id = pick_id();
    const auto label = static_cast<uint32_t>(1 + rng_() % 3);
    const uint32_t op = rng_() % 12;
    if (op >= 9) {
      change_edge(d, model, op);
      return;
    }
    switch (op) {
      case 0:
      case 1: {
        std::optional<std::string> key = pick_key();
        model.create(id, key);
        d.create_node(id, std::move(key));
        break;
      }
      case 2: {
        // A batch of new ids with values, as a bulk load makes it.
        const size_t count = 1 + rng_() % (rng_() % 8 == 0 ? 300 : 6);
        const uint64_t step = rng_() % 4 == 0 ? 1 + rng_() % 5 : 1;
        for (size_t i = 0; i < count; ++i, next_id_ += step) {
          std::vector<std::pair<uint32_t, PropertyValue>> props;
          for (size_t p = rng_() % 4; p-- > 0;) props.emplace_back(static_cast<uint32_t>(rng_() % 4), pick_value());
          std::optional<std::string> key = pick_key();
          model.create(next_id_, key);
          for (const auto& [k, v] : props) model.set_prop(next_id_, k, share_value(v.clone()));
          d.create_node_with_values(next_id_, std::move(key), props);
        }
        break;
      }
      case 3: {
        // Half of the deletions take an endpoint of an edge with changes.
        const uint64_t gone = !edges_.empty() && rng_() % 2 == 0 ? endpoint_of_an_edge() : id;
        model.remove(gone), d.delete_node(gone);
        break;
      }
      case 4: model.add_label(id, label), d.add_node_label(id, label); break;
      case 5: model.remove_label(id, label), d.remove_node_label(id, label); break;
      default: {
        const auto key = static_cast<uint32_t>(rng_() % 4);
        const SharedValue value = rng_() % 5 == 0 ? nullptr : share_value(pick_value());
        model.set_prop(id, key, value);
        d.set_node_prop(id, key, value);
        break;
      }
    }
  }

 private:
  void change_edge(TxDelta& d, Model& model, uint32_t op) {
    // Mostly an edge changed before, so that changes meet on them.
    Edge e{pick_id(), static_cast<uint32_t>(1 + rng_() % 2), rng_() % 3 == 0 ? 0 : pick_id()};
    if (!edges_.empty() && rng_() % 3 != 0) {
      auto it = edges_.begin();
      std::advance(it, rng_() % edges_.size());
      e = *it;
    }
    const EdgeKey k = key_of(e);
    edges_.insert(e);
    if (op == 9) {
      model.delete_edge(e);
      d.note_edge_deleted(k.src, k.etype, k.dst);
      return;
    }
    const auto key = static_cast<uint32_t>(rng_() % 3);
    const SharedValue value = rng_() % 5 == 0 ? nullptr : share_value(pick_value());
    model.set_edge_prop(e, key, value);
    d.set_edge_prop(k, key, value);
  }

  uint64_t endpoint_of_an_edge() {
    auto it = edges_.begin();
    std::advance(it, rng_() % edges_.size());
    return rng_() % 2 == 0 || std::get<2>(*it) == 0 ? std::get<0>(*it) : std::get<2>(*it);
  }

  // Mostly the next new id or a recent one, now and then any up to there.
  uint64_t pick_id() {
    switch (rng_() % 4) {
      case 0: return next_id_++;
      case 1: return next_id_ - 1 - rng_() % std::min<uint64_t>(next_id_ - 1, 8);
      default: return 1 + rng_() % (next_id_ - 1);
    }
  }
  std::optional<std::string> pick_key() {
    switch (rng_() % 5) {
      case 0: return std::nullopt;
      case 1: return std::string();
      default: return std::string(1, static_cast<char>('a' + rng_() % 4));
    }
  }
  PropertyValue pick_value() {
    static const std::vector<PropertyValue> values = {
        PropertyValue::integer(7),          PropertyValue::integer(INT64_MIN),  PropertyValue::null(),
        PropertyValue::boolean(true),       PropertyValue::floating(-0.5),      PropertyValue::string(""),
        PropertyValue::string("short"),     PropertyValue::string(std::string(40, 'x')),
        PropertyValue::vector({}),          PropertyValue::vector({1.5f, -2.0f, 3.25f})};
    return values[rng_() % values.size()].clone();
  }

  std::mt19937& rng_;
  uint64_t& next_id_;
  std::set<Edge> edges_;
};

TEST(DeltaNodes, ReadLikeAPlainModelThroughBatchesMergesAndSeals) {
  const EdgeInBase every_edge_beneath = [](uint64_t, uint32_t, uint64_t) { return true; };
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    uint64_t next_id = 2 + rng() % 20;
    Writer writer(rng, next_id);
    // Even seeds seal at every merge (commits), odd ones now and then (the
    // log replay, reusing one transaction delta).
    const bool replay = seed % 2 == 1;
    SharedDelta shared;
    TxDelta reused;
    Model shared_model;
    // Sealed runs held as a reader holds them, with the model of the time.
    std::vector<std::pair<NodeRunStack, Model>> held;
    std::vector<std::pair<EdgePropRunStack, Model>> held_edge_props;
    const int transactions = 1 + static_cast<int>(rng() % 30);
    for (int t = 0; t < transactions; ++t) {
      TxDelta fresh_tx;
      TxDelta& tx = replay ? reused : fresh_tx;
      Model tx_model;
      for (int i = 1 + static_cast<int>(rng() % 12); i-- > 0;) writer.change(tx, tx_model);
      expect_reads_as(tx, tx_model, next_id);
      expect_edge_props_as(tx, tx_model, writer.edges());
      if (HasFailure()) return;
      shared_model.merge(tx_model);
      if (replay) {
        merge_tx_delta_reusing(shared, tx, every_edge_beneath);
        EXPECT_TRUE(tx.empty());
        if (rng() % 3 == 0) {
          shared.seal_nodes();
          shared.seal_edge_props();
        }
      } else {
        merge_tx_delta(shared, std::move(tx), every_edge_beneath);
      }
      expect_reads_as(shared, shared_model, next_id);
      expect_edge_props_as(shared, shared_model, writer.edges());
      expect_runs_find_their_entries(shared.edge_prop_runs().runs(), next_id);
      if (HasFailure()) return;
      if (shared.open_node_count() == 0 && rng() % 4 == 0) held.emplace_back(shared.node_runs().hold(), shared_model);
      if (shared.unsealed_edge_prop_count() == 0 && rng() % 4 == 0) {
        held_edge_props.emplace_back(shared.edge_prop_runs().hold(), shared_model);
      }
      if (rng() % 6 == 0) {
        // A transaction merged the other way: a commit's over the entries a
        // replay left open, or a replay's over a commit's runs.
        TxDelta other;
        Model other_model;
        for (int i = 1 + static_cast<int>(rng() % 6); i-- > 0;) writer.change(other, other_model);
        shared_model.merge(other_model);
        if (replay) {
          merge_tx_delta(shared, std::move(other), every_edge_beneath);
        } else {
          merge_tx_delta_reusing(shared, other, every_edge_beneath);
        }
        expect_reads_as(shared, shared_model, next_id);
        expect_edge_props_as(shared, shared_model, writer.edges());
        if (HasFailure()) return;
      }
    }
    for (const auto& [runs, model] : held) {
      expect_held_reads_as(runs, model, next_id);
      if (HasFailure()) return;
    }
    for (const auto& [runs, model] : held_edge_props) {
      expect_held_edge_props_as(runs, model, writer.edges());
      expect_runs_find_their_entries(runs, next_id);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(checked_by_bounds, 0u);
}

}  // namespace
}  // namespace morvid
