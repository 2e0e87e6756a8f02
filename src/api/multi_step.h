// Multi-step traversal: a fixed sequence of hops from a list of start nodes.
// Each step moves the whole frontier one edge further in its direction,
// optionally along one edge type; the next frontier holds each node reached
// once, in order of first discovery. Earlier steps exclude nothing: a node
// can come back in a later frontier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/adjacency.h"
#include "core/view/graph_view.h"

namespace morvid {

struct MultiStep {
  // As step_direction reads the step's text: In, Out, or Both (out-edges first).
  TraversalDirection direction = TraversalDirection::Both;
  std::optional<uint32_t> etype;
};

// The final frontier. With no steps it is `start` itself, repeats and
// nodes that do not exist included.
std::vector<uint64_t> traverse_multi(const GraphView& v, std::span<const uint64_t> start,
                                     std::span<const MultiStep> steps);
// The final frontier with each node's key (node_key: absent for a node
// without key or not visible).
std::vector<std::pair<uint64_t, std::optional<std::string>>> traverse_multi_with_keys(
    const GraphView& v, std::span<const uint64_t> start, std::span<const MultiStep> steps);
// The length of traverse_multi's result; reads no keys.
uint64_t traverse_multi_count(const GraphView& v, std::span<const uint64_t> start, std::span<const MultiStep> steps);

}  // namespace morvid
