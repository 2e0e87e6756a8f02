// Whether a snapshot's node ids (section 0) and its node-id map (section 1)
// say the same: the ids strictly ascending and none beyond the max node id,
// and, where the map is read rather than the ids searched, one map entry for
// each id naming its slot and no other entry naming any. A snapshot where
// they disagree loses nodes silently: a slot its id's entry does not name
// holds no node for any reader.
//
// One pass over the ids and one over the map, both in ascending order (the
// map's entries name ascending slots too, so every read runs forward), each
// split over a few threads for a large snapshot. A compressed map that
// readers search around (4 bytes for every id up to the largest, too many
// to hold) is compared as it is decoded, a piece at a time, beside the ids.
#pragma once

#include <optional>
#include <string>

#include "core/snapshot/reader.h"

namespace morvid {

enum class SearchedMap : unsigned char {
  Skip,     // a map the readers search around is taken as it stands
  Compare,  // decoded piece by piece and compared too
};

// The first disagreement found, in words ("Snapshot node-id map has no entry
// for id 51 (slot 50)"); nothing for a snapshot whose ids and map agree.
// A map that a salvage parse found larger than the max node id allows is
// never read.
std::optional<std::string> node_ids_problem(const SnapshotReader& reader,
                                            SearchedMap searched = SearchedMap::Compare);

}  // namespace morvid
