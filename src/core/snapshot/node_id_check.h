// Whether a snapshot's node ids (section 0) and its node-id map (section 1)
// say the same: the ids strictly ascending and none beyond the max node id,
// and, where the map is read rather than the ids searched, one map entry for
// each id naming its slot and no other entry naming any. A snapshot where
// they disagree loses nodes silently: a slot its id's entry does not name
// holds no node for any reader.
//
// One pass over the ids and one over the map, both in ascending order (the
// map's entries name ascending slots too, so every read runs forward), each
// split over a few threads for a large snapshot.
#pragma once

#include <optional>
#include <string>

#include "core/snapshot/reader.h"

namespace morvid {

// The first disagreement found, in words ("Snapshot node-id map has no entry
// for id 51 (slot 50)"); nothing for a snapshot whose ids and map agree.
std::optional<std::string> node_ids_problem(const SnapshotReader& reader);

}  // namespace morvid
