// Cursor pagination over the nodes (ascending ids) and the edges (ascending
// by source, edge type, destination: core/view/ordered_edge_walk.h).
// Stateless: a cursor names the last item of the previous page by value
// ("n:{id}", "e:{src}:{etype}:{dst}"), and a page resumes with the first
// item above it, found by a seek rather than by walking the listing from its
// start, so a walk through all pages costs O(total). Orders that do not
// depend on where an item is stored make a walk return every item that
// exists throughout it exactly once, whatever is committed or checkpointed
// between the pages, also when the cursor's own item was deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/view/graph_view.h"

namespace morvid {

inline constexpr uint64_t kDefaultPageLimit = 100;

struct NodePage {
  std::vector<uint64_t> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  uint64_t total = 0;  // every listed node, whatever the cursor and limit
};

struct EdgePage {
  std::vector<EdgeTriple> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  uint64_t total = 0;
};

std::string node_cursor(uint64_t id);
std::string edge_cursor(const EdgeTriple& e);
// "n:" then an unsigned decimal (one optional leading "+", digits only, no
// overflow); anything else is absent.
std::optional<uint64_t> parse_node_cursor(std::string_view text);
// "e:" then exactly three such numbers joined by ":" (the edge type within 32 bits).
std::optional<EdgeTriple> parse_edge_cursor(std::string_view text);

// `limit` 0 means 100 (the caller refuses negative limits). A cursor that
// does not parse starts at the first item. The page is never reserved from
// `limit`.
NodePage get_nodes_page(const GraphView& v, uint64_t limit, std::optional<std::string_view> cursor);
EdgePage get_edges_page(const GraphView& v, uint64_t limit, std::optional<std::string_view> cursor);

}  // namespace morvid
