// What each data record of the log does to a delta: one function per record
// type, the only copy of that effect. The live writes apply their record to
// the transaction's own delta with it once the record is logged; the log
// replay rebuilds each committed transaction's delta with it, record by
// record, and folds that into the shared delta with the commit's merge
// (delta/merge.h). So a record means the same at commit and at replay, and
// the settling rules (edges over the snapshot, properties of absent edges)
// exist once, in the merge.
//
// Edge writes are noted as made; the merge settles them. A name definition
// goes into the delta's new-name maps: the shared delta's for a live define
// group, the transaction's at replay. Node-vector writes go into the
// transaction's pending vectors, beside its delta: the commit applies them to
// the vector stores, the replay collects them for the stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/delta/tx_delta.h"
#include "core/delta/value_arena.h"
#include "core/edge_key.h"
#include "core/names.h"
#include "core/property_value.h"
#include "core/vectors/pending_vectors.h"
#include "core/wal/payload.h"

namespace morvid {

void apply_create_node(TxDelta& d, uint64_t id, std::optional<std::string> key);
// CreateNodesBatch: the keys move out of `nodes`.
void apply_create_nodes(TxDelta& d, std::span<NewNode> nodes);
// One node of a CreateNodesBatch record followed by its SetNodeProp records,
// in order: the effect of apply_create_nodes for that node and then
// apply_set_node_props, with one visit of its record. The key moves out. With
// an `arena` the values move into it and the record holds them as a map of
// shared values (what an MVCC commit reads); without, the delta keeps copies
// as packed records where it can (TxDelta::create_node_with_values).
void apply_create_node_with_props(TxDelta& d, NewNode& node, std::span<PropEntry> props, ValueArena* arena);
// The node's graph changes go from `d`, its vector writes from `v`, and its
// vectors are to go from every store.
void apply_delete_node(TxDelta& d, PendingVectors& v, uint64_t id);
void apply_add_edge(TxDelta& d, const EdgeKey& e);
// AddEdgesBatch: apply_add_edge for each edge, in one pass.
void apply_add_edges(TxDelta& d, std::span<const EdgeKey> edges);
void apply_add_edges(TxDelta& d, std::vector<EdgeKey>&& edges);  // takes the vector over
void apply_delete_edge(TxDelta& d, const EdgeKey& e);
// SetEdgeProps: the properties alone; AddEdgeProps and each edge of
// AddEdgesPropsBatch: the edge, then its properties.
void apply_edge_props(TxDelta& d, const EdgeKey& e, std::span<const PropEntry> props);
void apply_add_edge_with_props(TxDelta& d, const EdgeWithProps& e);
void apply_add_node_label(TxDelta& d, uint64_t node, uint32_t label);
void apply_remove_node_label(TxDelta& d, uint64_t node, uint32_t label);
void apply_set_node_prop(TxDelta& d, uint64_t node, uint32_t key, SharedValue value);
// SetNodeProp records of one node, in order (the values move out).
void apply_set_node_props(TxDelta& d, uint64_t node, std::span<PropEntry> props);
void apply_delete_node_prop(TxDelta& d, uint64_t node, uint32_t key);
void apply_set_edge_prop(TxDelta& d, const EdgeKey& e, uint32_t key, SharedValue value);
void apply_delete_edge_prop(TxDelta& d, const EdgeKey& e, uint32_t key);
// A null vector is a deletion (DelNodeVector).
void apply_node_vector(PendingVectors& v, uint64_t node, uint32_t key, SharedVector values);
// Into a transaction's buffer or, for a name defined outside any
// transaction, the shared delta.
template <class Delta>
void apply_define_name(Delta& d, NameKind kind, uint32_t id, std::string name) {
  auto& names = kind == NameKind::Label ? d.new_labels : kind == NameKind::Etype ? d.new_etypes : d.new_propkeys;
  names.insert_or_assign(id, std::move(name));
}

}  // namespace morvid
