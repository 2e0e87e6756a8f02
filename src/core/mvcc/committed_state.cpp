#include "core/mvcc/committed_state.h"

#include "core/snapshot/reader.h"

namespace morvid {

bool same_value(const SharedValue& a, const SharedValue& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

namespace {

SharedValue shared_copy(std::optional<PropertyValue> value) {
  return value ? share_value(std::move(*value)) : nullptr;
}

}  // namespace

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

std::vector<EdgeKey> CommittedState::delta_edges_at(uint64_t node) const {
  std::vector<EdgeKey> out;
  std::vector<std::pair<uint32_t, uint64_t>> held;
  shared.edges_at(node, true, edge_state::kAdded, held);
  for (const auto& [etype, dst] : held) out.push_back(EdgeKey{node, etype, dst});
  held.clear();
  shared.edges_at(node, false, edge_state::kAdded, held);
  for (const auto& [etype, src] : held) out.push_back(EdgeKey{src, etype, node});
  return out;
}

std::vector<EdgeKey> CommittedState::snapshot_edges_at(uint64_t node) const {
  std::vector<EdgeKey> out;
  if (shared.is_node_deleted(node)) return out;
  auto phys = morvid::snapshot_phys(snapshot, node);
  if (!phys) return out;
  auto keep = [&](const EdgeKey& e) {
    if (!shared.is_node_deleted(e.src) && !shared.is_node_deleted(e.dst) &&
        !shared.is_edge_deleted(e.src, e.etype, e.dst)) {
      out.push_back(e);
    }
  };
  auto outs = snapshot->out_edges(*phys);
  while (auto edge = outs.next()) {
    if (auto dst = snapshot->node_id(edge->dst); dst && morvid::snapshot_phys(snapshot, *dst) == edge->dst) {
      keep(EdgeKey{node, edge->etype, *dst});
    }
  }
  auto ins = snapshot->in_edges(*phys);
  while (auto edge = ins.next()) {
    if (auto src = snapshot->node_id(edge->src); src && morvid::snapshot_phys(snapshot, *src) == edge->src) {
      keep(EdgeKey{*src, edge->etype, node});
    }
  }
  return out;
}

}  // namespace morvid
