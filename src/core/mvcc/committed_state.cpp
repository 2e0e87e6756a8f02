/*
 * Answers questions about the committed graph, meaning the snapshot plus the shared delta without
 * the committing transaction. Each query builds a GraphView over both layers and hands it to the
 * matching free function. The snapshot_* queries read the snapshot's own record through
 * snapshot_phys and ignore what the shared delta changed. Property values come back as
 * SharedValue, with nullptr meaning absent, so the version recorder can compare and store them
 * directly.
 */
#include "core/mvcc/committed_state.h"

#include "core/snapshot/reader.h"

namespace morvid {

// Two absent values count as equal, and an absent value never equals a present one. For example,
// (null, null) gives true and (null, x) gives false; otherwise the pointed-to values are compared.
bool same_value(const SharedValue& a, const SharedValue& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

namespace {

// A missing value becomes nullptr, which is the form same_value and the version chains use for
// "absent".
SharedValue shared_copy(std::optional<PropertyValue> value) {
  return value ? share_value(std::move(*value)) : nullptr;
}

}  // namespace

// The view is rebuilt on each call and points at `shared`, so it must not outlive this object.
GraphView CommittedState::view() const {
  GraphView v;
  v.snapshot = snapshot;
  v.shared = &shared;
  return v;
}

bool CommittedState::node_exists(uint64_t node) const { return morvid::node_exists(view(), node); }

std::optional<std::string> CommittedState::node_key(uint64_t node) const { return morvid::node_key(view(), node); }

bool CommittedState::edge_exists(const EdgeKey& e) const { return morvid::edge_exists(view(), e.src, e.etype, e.dst); }

SharedValue CommittedState::node_prop(uint64_t node, uint32_t propkey) const {
  return shared_copy(morvid::node_prop(view(), node, propkey));
}

bool CommittedState::node_has_label(uint64_t node, uint32_t label) const {
  return morvid::node_has_label(view(), node, label);
}

SharedValue CommittedState::edge_prop(const EdgeKey& e, uint32_t propkey) const {
  return shared_copy(morvid::edge_prop(view(), e.src, e.etype, e.dst, propkey));
}

bool CommittedState::snapshot_holds(uint64_t node) const { return snapshot_phys(snapshot, node).has_value(); }

bool CommittedState::snapshot_holds(const EdgeKey& e) const {
  return snapshot_has_edge(snapshot, e.src, e.etype, e.dst);
}

// A snapshot record has ended when the snapshot holds the node but a layer above the snapshot
// deleted it. A node the snapshot never held gives false.
bool CommittedState::snapshot_record_ended(uint64_t node) const {
  return snapshot_holds(node) && node_deleted_above(view(), node, Layer::Snapshot);
}

// An edge's snapshot record has ended when the snapshot holds the edge but it is no longer visible
// from the snapshot layer up.
bool CommittedState::snapshot_record_ended(const EdgeKey& e) const {
  return snapshot_holds(e) && !edge_visible_from(view(), e.src, e.etype, e.dst, Layer::Snapshot);
}

// With no snapshot this returns the same kNoEarlierLife marker that Recorder::earlier_life uses
// for a life that has not ended.
uint64_t CommittedState::snapshot_generation() const {
  return snapshot ? snapshot->generation() : kNoEarlierLife;
}

std::vector<uint32_t> CommittedState::edge_prop_keys(const EdgeKey& e) const {
  std::vector<uint32_t> out;
  if (auto props = morvid::edge_props(view(), e.src, e.etype, e.dst)) {
    out.reserve(props->size());
    for (const auto& [key, value] : *props) out.push_back(key);
  }
  return out;
}

std::vector<std::pair<uint32_t, SharedValue>> CommittedState::node_props(uint64_t node) const {
  std::vector<std::pair<uint32_t, SharedValue>> out;
  if (auto props = morvid::node_props(view(), node)) {
    out.reserve(props->size());
    for (auto& [key, value] : *props) out.emplace_back(key, share_value(std::move(value)));
  }
  return out;
}

std::vector<uint32_t> CommittedState::node_labels(uint64_t node) const {
  return morvid::node_labels(view(), node).value_or(std::vector<uint32_t>{});
}

namespace {

template <typename Props>
std::vector<uint32_t> keys_of(const std::optional<Props>& props) {
  std::vector<uint32_t> out;
  if (!props) return out;
  out.reserve(props->size());
  for (const auto& [key, value] : *props) out.push_back(key);
  return out;
}

}  // namespace

// A node missing from the snapshot yields an empty list rather than an error.
std::vector<uint32_t> CommittedState::snapshot_node_prop_keys(uint64_t node) const {
  auto phys = snapshot_phys(snapshot, node);
  return phys ? keys_of(snapshot->node_props(*phys)) : std::vector<uint32_t>{};
}

std::vector<uint32_t> CommittedState::snapshot_node_labels(uint64_t node) const {
  auto phys = snapshot_phys(snapshot, node);
  if (!phys) return {};
  return snapshot->node_labels(*phys).value_or(std::vector<uint32_t>{});
}

// Both endpoints must map to snapshot records; if either does not, the edge has no snapshot keys.
std::vector<uint32_t> CommittedState::snapshot_edge_prop_keys(const EdgeKey& e) const {
  auto sp = snapshot_phys(snapshot, e.src);
  auto dp = snapshot_phys(snapshot, e.dst);
  if (!sp || !dp) return {};
  auto edge = snapshot->find_edge(*sp, e.etype, *dp);
  return edge ? keys_of(snapshot->edge_props(*edge)) : std::vector<uint32_t>{};
}

// Lists every edge the shared layer holds at the node, with no visibility filter, unlike
// snapshot_edges_at.
std::vector<EdgeKey> CommittedState::delta_edges_at(uint64_t node) const {
  std::vector<EdgeTriple> held;
  morvid::layer_edges_at(view(), node, Layer::Shared, held);
  std::vector<EdgeKey> out;
  out.reserve(held.size());
  for (const EdgeTriple& e : held) out.push_back(EdgeKey{e.src, e.etype, e.dst});
  return out;
}

// If the node was deleted above the snapshot, the result is empty. Otherwise only snapshot edges
// not deleted above the snapshot are kept.
std::vector<EdgeKey> CommittedState::snapshot_edges_at(uint64_t node) const {
  const GraphView v = view();
  std::vector<EdgeKey> out;
  if (node_deleted_above(v, node, Layer::Snapshot)) return out;
  std::vector<EdgeTriple> held;
  morvid::layer_edges_at(v, node, Layer::Snapshot, held);
  for (const EdgeTriple& e : held) {
    if (edge_visible_from(v, e.src, e.etype, e.dst, Layer::Snapshot)) out.push_back(EdgeKey{e.src, e.etype, e.dst});
  }
  return out;
}

}  // namespace morvid
