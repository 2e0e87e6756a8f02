// Pages of cursor pagination: NodePage (iterable through NodePageIterator,
// which is created on demand and not registered) and EdgePage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/instance.h"
#include "bindings/types/edges.h"

namespace morvid::py {

struct NodePage {
  std::vector<int64_t> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};
MORVID_PY_CLASS(NodePage);

struct EdgePage {
  std::vector<FullEdge> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};
MORVID_PY_CLASS(EdgePage);

struct NodePageIterator {
  std::vector<int64_t> items;  // a private copy of the page's ids
  size_t position = 0;
};
MORVID_PY_CLASS(NodePageIterator);

}  // namespace morvid::py
