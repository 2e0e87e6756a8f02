// What a commit makes of one edge's property changes: the shared delta's
// newest changes of the edge under the committing transaction's, as one new
// entry. The rules, stated once for the commit and the log replay:
//   the commit removed the edge's changes   an endpoint or the edge itself was
//                                           deleted: the shared delta's go;
//   the transaction changed its properties  they are laid over what is left
//                                           (a change of a key wins) while
//                                           the edge is visible once the
//                                           commit is settled; otherwise all
//                                           go (a concurrent commit deleted
//                                           the edge, or an endpoint).
#pragma once

#include <optional>

#include "core/delta/prop_map.h"

namespace morvid {

// `below`: the shared delta's changes of the edge (null: none); `removed`:
// the commit removed them; `tx`: the transaction's changes (null: none),
// whose values may be moved out; `visible`: the edge is visible once the
// commit's nodes and edges are settled (read only when `tx` is given).
// Returns the edge's new changes; none when it keeps none.
std::optional<PropMap> combine_edge_props(const PropMap* below, bool removed, PropMap* tx, bool visible);

}  // namespace morvid
