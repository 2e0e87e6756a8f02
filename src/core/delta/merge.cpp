#include "core/delta/merge.h"

#include <utility>

namespace morvid {
namespace {

void move_names(std::unordered_map<uint32_t, std::string>& to, std::unordered_map<uint32_t, std::string>& from) {
  for (auto& [id, name] : from) to.insert_or_assign(id, std::move(name));
}

void apply_node_changes(DeltaState& shared, uint64_t id, NodeDelta& rec) {
  if (rec.labels_added) {
    for (uint32_t label : *rec.labels_added) shared.add_node_label(id, label);
  }
  if (rec.labels_removed) {
    for (uint32_t label : *rec.labels_removed) shared.remove_node_label(id, label);
  }
  if (rec.props) {
    for (auto& [key, value] : *rec.props) {
      if (value) {
        shared.set_node_prop(id, key, std::move(value));
      } else {
        shared.delete_node_prop(id, key);
      }
    }
  }
}

}  // namespace

void merge_tx_delta(DeltaState& shared, DeltaState&& tx_in, const EdgeInBase& in_snapshot) {
  DeltaState tx = std::move(tx_in);

  move_names(shared.new_labels, tx.new_labels);
  move_names(shared.new_etypes, tx.new_etypes);
  move_names(shared.new_propkeys, tx.new_propkeys);

  for (uint64_t id : tx.deleted_nodes) shared.delete_node(id);
  for (auto& [id, rec] : tx.created_nodes) {
    shared.create_node(id, std::move(rec.key));
    apply_node_changes(shared, id, rec);
  }
  for (auto& [id, rec] : tx.modified_nodes) apply_node_changes(shared, id, rec);

  for (const auto& [src, set] : tx.out_edges_added) {
    for (const auto& [etype, dst] : set) shared.add_edge(src, etype, dst, in_snapshot(src, etype, dst));
  }
  for (const auto& [src, set] : tx.out_edges_deleted) {
    for (const auto& [etype, dst] : set) shared.delete_edge(src, etype, dst, in_snapshot(src, etype, dst));
  }
  for (auto& [edge, props] : tx.edge_prop_changes) {
    for (auto& [key, value] : props) {
      if (value) {
        shared.set_edge_prop(edge, key, std::move(value));
      } else {
        shared.delete_edge_prop(edge, key);
      }
    }
  }

  for (auto& [key, id] : tx.key_index) shared.key_index.insert_or_assign(key, id);
  for (const std::string& key : tx.deleted_keys) shared.deleted_keys.insert(key);
}

}  // namespace morvid
