// The JSON form of a vector store (VectorManifest), as the index searches
// receive it from their callers. Members are matched by name in any order
// (unknown ones skipped, each required one exactly once), or a record is an
// array of its member values in declaration order. Errors carry the reader's
// position: "... at line {} column {}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/vectors/store.h"

namespace morvid {

// Which parts of the document the caller reads. A search never looks at
// node_to_vector, so it is checked but not built.
enum class ManifestUse : uint8_t { Full, Search };

std::expected<VectorManifest, std::string> read_manifest_json(std::string_view text,
                                                              ManifestUse use = ManifestUse::Full);

}  // namespace morvid
