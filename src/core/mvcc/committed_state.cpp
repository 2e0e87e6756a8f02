#include "core/mvcc/committed_state.h"

#include <algorithm>

#include "core/snapshot/reader.h"

namespace morvid {

bool same_value(const SharedValue& a, const SharedValue& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::optional<uint32_t> CommittedState::snapshot_phys(uint64_t node) const {
  if (snapshot == nullptr) return std::nullopt;
  return snapshot->phys_of_node(node);
}

bool CommittedState::node_exists(uint64_t node) const {
  if (fresh(node)) return true;
  if (shared.is_node_deleted(node)) return false;
  return snapshot_phys(node).has_value();
}

std::optional<std::string> CommittedState::node_key(uint64_t node) const {
  if (auto it = shared.created_nodes.find(node); it != shared.created_nodes.end()) return it->second.key;
  if (shared.is_node_deleted(node)) return std::nullopt;
  auto phys = snapshot_phys(node);
  if (!phys) return std::nullopt;
  return snapshot->node_key(*phys);
}

bool CommittedState::edge_exists(const EdgeKey& e) const {
  if (dead(e.src) || dead(e.dst)) return false;
  // Added (perhaps again, over a deleted one) before deleted.
  if (shared.is_edge_added(e.src, e.etype, e.dst)) return true;
  if (shared.is_edge_deleted(e.src, e.etype, e.dst)) return false;
  // Beneath a node created again in the delta nothing of the snapshot counts.
  if (shared.is_node_deleted(e.src) || shared.is_node_deleted(e.dst)) return false;
  auto s = snapshot_phys(e.src);
  auto d = snapshot_phys(e.dst);
  return s && d && snapshot->find_edge(*s, e.etype, *d).has_value();
}

SharedValue CommittedState::node_prop(uint64_t node, uint32_t propkey) const {
  if (fresh(node)) {
    const SharedValue* v = shared.node_prop(node, propkey);
    return v ? *v : nullptr;
  }
  if (shared.is_node_deleted(node)) return nullptr;
  if (const SharedValue* v = shared.node_prop(node, propkey)) return *v;
  auto phys = snapshot_phys(node);
  if (!phys) return nullptr;
  auto value = snapshot->node_prop(*phys, propkey);
  return value ? share_value(std::move(*value)) : nullptr;
}

bool CommittedState::node_has_label(uint64_t node, uint32_t label) const {
  if (fresh(node)) return shared.is_label_added(node, label);
  if (shared.is_node_deleted(node)) return false;
  if (shared.is_label_removed(node, label)) return false;
  if (shared.is_label_added(node, label)) return true;
  auto phys = snapshot_phys(node);
  if (!phys) return false;
  auto labels = snapshot->node_labels(*phys);
  return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
}

SharedValue CommittedState::edge_prop(const EdgeKey& e, uint32_t propkey) const {
  if (!edge_exists(e)) return nullptr;
  if (const SharedValue* v = shared.edge_prop(e, propkey)) return *v;
  if (shared.is_node_deleted(e.src) || shared.is_node_deleted(e.dst)) return nullptr;
  if (shared.is_edge_added(e.src, e.etype, e.dst)) return nullptr;  // a fresh edge: nothing of the snapshot's
  auto s = snapshot_phys(e.src);
  auto d = snapshot_phys(e.dst);
  if (!s || !d) return nullptr;
  auto index = snapshot->find_edge(*s, e.etype, *d);
  if (!index) return nullptr;
  auto value = snapshot->edge_prop(*index, propkey);
  return value ? share_value(std::move(*value)) : nullptr;
}

std::vector<std::pair<uint32_t, SharedValue>> CommittedState::node_props(uint64_t node) const {
  std::vector<std::pair<uint32_t, SharedValue>> out;
  if (!node_exists(node)) return out;
  const NodeDelta* rec = shared.node_delta(node);
  if (!fresh(node)) {
    if (auto phys = snapshot_phys(node)) {
      if (auto props = snapshot->node_props(*phys)) {
        for (auto& [key, value] : *props) {
          if (rec != nullptr && rec->props && rec->props->contains(key)) continue;
          out.emplace_back(key, share_value(std::move(value)));
        }
      }
    }
  }
  if (rec != nullptr && rec->props) {
    for (const auto& [key, value] : *rec->props) {
      if (value) out.emplace_back(key, value);
    }
  }
  return out;
}

std::vector<uint32_t> CommittedState::node_labels(uint64_t node) const {
  std::vector<uint32_t> out;
  if (!node_exists(node)) return out;
  if (!fresh(node)) {
    if (auto phys = snapshot_phys(node)) {
      if (auto labels = snapshot->node_labels(*phys)) out = std::move(*labels);
    }
  }
  if (const LabelSet* added = shared.added_labels(node)) out.insert(out.end(), added->begin(), added->end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [&](uint32_t l) { return shared.is_label_removed(node, l); });
  return out;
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
  auto phys = snapshot_phys(node);
  if (!phys) return out;
  auto keep = [&](const EdgeKey& e) {
    if (!shared.is_node_deleted(e.src) && !shared.is_node_deleted(e.dst) &&
        !shared.is_edge_deleted(e.src, e.etype, e.dst)) {
      out.push_back(e);
    }
  };
  auto outs = snapshot->out_edges(*phys);
  while (auto edge = outs.next()) {
    if (auto dst = snapshot->node_id(edge->dst)) keep(EdgeKey{node, edge->etype, *dst});
  }
  auto ins = snapshot->in_edges(*phys);
  while (auto edge = ins.next()) {
    if (auto src = snapshot->node_id(edge->src)) keep(EdgeKey{*src, edge->etype, node});
  }
  return out;
}

}  // namespace morvid
