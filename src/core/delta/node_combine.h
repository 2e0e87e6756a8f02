// What a commit makes of one node: the shared delta's newest entry for it
// laid under the committing transaction's record, as one new run entry. The
// rules of the layers, stated once for the commit and the log replay:
//   the transaction deleted the node   a node the shared delta created goes
//                                      with its record (a deletion of the
//                                      version beneath it stays); any other
//                                      is deleted beneath the shared delta;
//   and created it (again)             the transaction's record is the whole
//                                      node, inheriting nothing from beneath;
//   changed it                         its label and property changes are
//                                      laid over the shared delta's record
//                                      (a created node keeps one label set,
//                                      no removals); a node dead in the shared
//                                      delta takes no changes.
#pragma once

#include "core/delta/delta_reads.h"

namespace morvid {

// `below` is what the shared delta holds of the node (state 0: nothing),
// `tx` what the transaction holds of it. Writes the new entry's state, key
// and labels into `out` (its id left as is) and appends its property
// changes to `props` (out.props_at, out.props_count name them); a state of
// 0 is a tombstone hiding the shared delta's entry. Returns false when the
// transaction changes nothing of what the shared delta holds (no new entry;
// `out` and `props` untouched).
bool combine_node(const FoundNode& below, const FoundNode& tx, NodeEntry& out,
                  PropColumn& props);

}  // namespace morvid
