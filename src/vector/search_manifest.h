// A vector-store manifest made ready for searches: parsed once, then read by
// any number of them. For the IVF search every listed id needs its stored
// floats, so those are resolved once here, through the same steps a lookup
// takes (location, fragment, deletion bit, row group), into one flat table.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/vectors/store.h"
#include "vector/manifest_json.h"

namespace morvid {

struct SearchManifest {
  VectorManifest manifest;
  ManifestUse use = ManifestUse::Full;
  // Vector id -> its stored floats (manifest.config.dimensions of them),
  // for every id the store can give (not deleted, inside its row group).
  // Built for ManifestUse::Search only. The pointers lead into `manifest`,
  // so a SearchManifest stays where it was built.
  absl::flat_hash_map<uint64_t, const float*> rows;

  SearchManifest() = default;
  SearchManifest(const SearchManifest&) = delete;
  SearchManifest& operator=(const SearchManifest&) = delete;

  // The stored floats of a vector id, or null when the store cannot give them.
  const float* row(uint64_t vector_id) const {
    auto it = rows.find(vector_id);
    return it == rows.end() ? nullptr : it->second;
  }
};

// Reads the manifest JSON for `use` (the reader's error text on failure).
std::expected<std::unique_ptr<SearchManifest>, std::string> read_search_manifest(std::string_view text,
                                                                                  ManifestUse use);

// The same for a manifest already parsed.
std::unique_ptr<SearchManifest> prepare_search_manifest(VectorManifest manifest, ManifestUse use);

}  // namespace morvid
