// Single-item reads of the calling thread's view: its own transaction's
// changes, then the committed ones (reads.cpp, vectors.cpp). They never fail.
// The contracts are those of the SingleFileDB methods of the same names,
// which call these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/db/db_state.h"
#include "core/property_value.h"
#include "core/vectors/pending_vectors.h"

namespace morvid {

bool tx_node_exists(DbState& db, uint64_t id);
bool tx_edge_exists(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
std::vector<uint32_t> tx_get_node_labels(DbState& db, uint64_t id);
bool tx_node_has_label(DbState& db, uint64_t id, uint32_t label);
std::optional<PropertyValue> tx_get_node_prop(DbState& db, uint64_t id, uint32_t key);
std::optional<PropertyValue> tx_get_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key);

std::shared_ptr<const std::vector<float>> tx_get_node_vector(DbState& db, uint64_t node, uint32_t prop_key);
bool tx_has_node_vector(DbState& db, uint64_t node, uint32_t prop_key);
// The committed vectors whose node the committed graph does not hold,
// ordered by node and key, those the calling thread's transaction writes or
// drops aside: what the integrity check reports and the next checkpoint
// leaves out.
std::vector<NodeVectorKey> tx_vectors_without_node(DbState& db);

}  // namespace morvid
