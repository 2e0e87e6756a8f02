// The JSON form of a vector store (VectorManifest), as the index searches
// receive it from their callers. Members are matched by name in any order
// (unknown ones skipped, each required one exactly once), or a record is an
// array of its member values in declaration order. Errors carry the reader's
// position: "... at line {} column {}". A document whose vector_to_node or
// node_to_vector names a vector without an entry in vector_locations is
// refused, naming the vector: a store keeps a location for each of them,
// and a search would pass over that vector without a word.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/vectors/store.h"

namespace morvid {

// Which parts of the document the caller reads; the rest is checked but not
// built. An IVF search never looks at node_to_vector; an IVF-PQ search reads
// only vector_to_node (its codes stand in for the vectors).
enum class ManifestUse : uint8_t { Full, Search, NodeMap };

std::expected<VectorManifest, std::string> read_manifest_json(std::string_view text,
                                                              ManifestUse use = ManifestUse::Full);

}  // namespace morvid
