// The point reads of one caller (does a node or an edge exist, one label, the
// labels, one property): the view's answer, and under MVCC the read keys the
// caller's transaction must hold. A read its own transaction answers (an item
// it created, deleted or changed) reads nothing committed and notes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/view/graph_view.h"

namespace morvid {

bool point_node_exists(const GraphView& v, uint64_t n);
bool point_edge_exists(const GraphView& v, uint64_t s, uint32_t t, uint64_t d);
bool point_node_has_label(const GraphView& v, uint64_t n, uint32_t label);
// Ascending; empty for a node that does not exist.
std::vector<uint32_t> point_node_labels(const GraphView& v, uint64_t n);
std::optional<PropertyValue> point_node_prop(const GraphView& v, uint64_t n, uint32_t propkey);
std::optional<PropertyValue> point_edge_prop(const GraphView& v, uint64_t s, uint32_t t, uint64_t d,
                                             uint32_t propkey);

}  // namespace morvid
