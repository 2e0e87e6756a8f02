// Adjacency in the form the traversals and the one-hop methods use: the
// traversal direction codes with their readings of a direction text, edge
// triples of one node in one direction, and the one-hop neighbour lists and
// counts. The merged adjacency itself is core/view/graph_view.h (out_edges,
// in_edges).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/view/graph_view.h"

namespace morvid {

enum class TraversalDirection : uint8_t { Out = 0, In = 1, Both = 2 };

// Traversals and shortest paths: exactly "in" is In, exactly "both" is Both;
// absent and every other text ("out", other cases, padded forms) is Out.
TraversalDirection traversal_direction(std::optional<std::string_view> text);
// A step of a multi-step traversal: exactly "in" is In, exactly "out" is Out;
// every other text is Both.
TraversalDirection step_direction(std::string_view text);

// The edges of n in one direction (Out or In; Both is read as Out), each in
// its stored orientation, in adjacency order, only those of type `etype` when
// given.
std::vector<EdgeTriple> neighbor_edges(const GraphView& v, uint64_t n, TraversalDirection dir,
                                       std::optional<uint32_t> etype = std::nullopt);

// One-hop lists: the node at the other end of each out- (or in-) edge of n,
// in adjacency order, optionally of one type; repeats kept (one per edge).
std::vector<uint64_t> neighbor_ids(const GraphView& v, uint64_t n, TraversalDirection dir,
                                   std::optional<uint32_t> etype = std::nullopt);
// The number of such edges (the degree when no type is given).
uint64_t neighbor_count(const GraphView& v, uint64_t n, TraversalDirection dir,
                        std::optional<uint32_t> etype = std::nullopt);

}  // namespace morvid
