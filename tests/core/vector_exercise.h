// Drives the IVF and IVF-PQ byte readers and the manifest reader with
// arbitrary input, and everything an index read from bytes offers after it:
// statistics, writing and reading back, inserts, deletes and searches.
// Shared by the fuzz targets and by the regression test of damaged inputs:
// whatever the input, this must return without crashing, hanging or
// allocating without bound.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vector/ivf/format.h"
#include "vector/ivf/search.h"
#include "vector/ivf_pq/format.h"
#include "vector/ivf_pq/search.h"
#include "vector/search_manifest.h"

namespace morvid {

// Vectors the exercises insert and search with: only for indexes whose
// dimensions keep that cheap (bytes may claim up to 2^32 - 1).
inline constexpr uint64_t kExerciseMaxDims = 512;

inline std::vector<float> exercise_vector(uint64_t dims, float shift) {
  std::vector<float> v(dims);
  for (size_t i = 0; i < v.size(); ++i) v[i] = shift + static_cast<float>(i % 7) - 3.0f;
  return v;
}

// A store of three vectors of `dims` floats, ids 0..2, prepared for search.
inline std::unique_ptr<SearchManifest> exercise_store(uint64_t dims) {
  VectorStoreConfig c = default_vector_store_config(dims);
  c.row_group_size = 2;
  c.normalize_on_insert = false;
  VectorManifest m = VectorManifest::create(c);
  for (int i = 0; i < 3; ++i) (void)m.insert(100 + i, exercise_vector(dims, static_cast<float>(i)));
  return prepare_search_manifest(std::move(m), ManifestUse::Search);
}

inline void exercise_ivf_bytes(ByteSpan data) {
  auto index = deserialize_ivf_index(data);
  if (!index) return;
  (void)index->stats();
  auto again = serialize_ivf_index(*index);
  if (again) (void)deserialize_ivf_index(*again);
  if (index->dimensions > kExerciseMaxDims) return;
  const auto store = exercise_store(index->dimensions);
  const std::vector<float> q = exercise_vector(index->dimensions, 0.5f);
  (void)ivf_search(*index, *store, q, 5, SearchParams{uint64_t{1000}, 0.1f});
  (void)index->insert(7, q);
  (void)index->remove(7, q);
  const std::span<const float> queries[] = {q, q};
  (void)ivf_search_multi(*index, *store, queries, 3, Aggregation::Avg, std::nullopt);
}

inline void exercise_ivf_pq_bytes(ByteSpan data) {
  auto index = deserialize_ivf_pq_index(data);
  if (!index) return;
  (void)index->stats();
  auto again = serialize_ivf_pq_index(*index);
  if (again) (void)deserialize_ivf_pq_index(*again);
  if (index->dimensions > kExerciseMaxDims) return;
  const auto store = exercise_store(index->dimensions);
  const std::vector<float> q = exercise_vector(index->dimensions, 0.5f);
  (void)ivf_pq_search(*index, store->manifest, q, 5, SearchParams{uint64_t{1000}, std::nullopt});
  (void)index->insert(7, q);
  (void)index->insert(7, exercise_vector(index->dimensions, 2.0f));
  (void)ivf_pq_search(*index, store->manifest, q, -1, SearchParams{uint64_t{1000}, 0.1f});
  (void)index->remove(7, q);
  auto written = serialize_ivf_pq_index(*index);
  if (written) (void)deserialize_ivf_pq_index(*written);
}

inline void exercise_manifest(std::string_view text) {
  for (ManifestUse use : {ManifestUse::Full, ManifestUse::Search, ManifestUse::NodeMap}) {
    auto store = read_search_manifest(text, use);
    if (!store) continue;
    const uint64_t dims = (*store)->manifest.config.dimensions;
    for (const auto& [id, row] : (*store)->rows) {
      float sum = 0;
      for (uint64_t i = 0; i < dims && i < kExerciseMaxDims; ++i) sum += row[i];  // every row lies in its data
      (void)sum;
    }
  }
}

}  // namespace morvid
