// The out-edges of one range of source ids as the snapshot builder pulls
// them, on a thread of its own, before the ranges are joined in order.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "core/snapshot/node_range.h"
#include "core/snapshot/string_table.h"
#include "util/error.h"

namespace morvid {

// The out-edges of the sources of phys [phys_first, phys_end), in their
// final form but for the property offsets (from the range's start), the
// string values (numbered in the range's table) and the vector values
// (numbered in the range). A cache line apart from the next range's: each
// range's thread writes its own as it goes.
struct alignas(64) EdgeRange {
  uint32_t phys_first = 0;
  uint32_t phys_end = 0;
  // By source phys, each source's out-edge count: the range writes the
  // counts of its own sources only, so the ranges share one column.
  uint32_t* counts = nullptr;
  Status status;  // how the range's pull ended

  std::vector<uint32_t> dsts, types;  // by edge: destination phys, edge type
  PropSections props;                 // offsets with a leading 0
  StringTable strings;
  std::vector<uint32_t> sids;  // by stored string id: see SnapshotBuilder::add_stored_props
  VectorValues vectors;
  bool any_props = false;
  // The last edge placed: (source phys, edge type, destination phys); before
  // the first, the range's first phys, below which no edge of it may lie.
  std::tuple<uint32_t, uint32_t, uint32_t> last{0, 0, 0};

  PropPull prop_pull() { return PropPull{props, strings, sids, vectors, any_props}; }
};

}  // namespace morvid
