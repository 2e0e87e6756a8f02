// The in-edge sections of a snapshot: every edge listed again under its
// destination, each destination's group ordered by (edge type, source phys,
// edge index), built from the out-edge columns (grouped by source phys, each
// group by type and destination).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvid {

// The out-edges as the snapshot lays them out: off[p]..off[p + 1] are the
// edges of source phys p; dsts and types by edge index.
struct OutEdgeColumns {
  const std::vector<uint32_t>& off;
  const std::vector<uint32_t>& dsts;
  const std::vector<uint32_t>& types;
};

// The in-edge columns, by in-edge position: source phys, edge type, and
// the index of the out-edge it is.
struct InEdgeColumns {
  std::vector<uint32_t> srcs;
  std::vector<uint32_t> types;
  std::vector<uint32_t> edges;
};

// Where each destination phys's group starts, for `nodes` phys (nodes + 1
// offsets, the last being the edge count).
std::vector<uint32_t> count_in_edges(size_t nodes, const std::vector<uint32_t>& out_dsts);

// The in-edges of `out` over `nodes` phys, grouped as `in_off` (from
// count_in_edges) says, placed into `in`, whose columns may come sized
// already (their contents are overwritten): a caller sizes them ahead where
// touching that much fresh memory for the first time would hold the
// placement up. Large graphs are placed on a few threads, with the same
// result.
InEdgeColumns place_in_edges(size_t nodes, const OutEdgeColumns& out, const std::vector<uint32_t>& in_off,
                             InEdgeColumns in = {});

}  // namespace morvid
