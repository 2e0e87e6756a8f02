// Approximate nearest-neighbour search over an IVF index: rank the clusters
// by centroid distance, visit the lists of the nearest `n_probe` of them, read
// each listed vector from the caller's vector store and keep the k nearest.
// The store only lends the vectors and the vector -> node map; a listed id
// that the store cannot resolve (no location, no fragment, deleted, outside
// its row group) is skipped. The store comes prepared (search_manifest.h), so
// that a caller can keep it for many searches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vector/ivf/index.h"
#include "core/vectors/store.h"
#include "vector/search_manifest.h"
#include "vector/float_block.h"
#include "vector/topk_heap.h"

namespace morvid {

// The settings of one search; absent as a whole when the caller gave none.
struct SearchParams {
  std::optional<uint64_t> n_probe;  // unset: the index's n_probe
  std::optional<float> threshold;   // minimum similarity of a result
};

struct SearchHit {
  uint64_t vector_id = 0;
  uint64_t node_id = 0;  // 0 when the store maps the vector to no node
  float distance = 0;
  float similarity = 0;
  bool operator==(const SearchHit&) const = default;
};

// How search_multi merges the distances a node got from several queries.
enum class Aggregation : uint8_t { Min, Max, Avg, Sum };
// Case-insensitive "max", "avg"/"average", "sum"; anything else is Min.
Aggregation parse_aggregation(std::string_view name);

// "No limit" for a negative k.
uint64_t search_limit(int64_t k);

// The clusters a search visits: the options' n_probe, else the index's.
uint64_t search_probes(const std::optional<SearchParams>& params, uint64_t index_n_probe);

// The candidates each query of a multi-query search asks for: twice k, so
// that merging per node still leaves k; no limit for a negative k.
uint64_t per_query_limit(int64_t k);

// Empties the heap into hits nearest first, each with the node the store maps
// its vector to.
std::vector<SearchHit> drain_hits(TopKHeap& heap, const VectorManifest& store, DistanceMetric metric);
// The same for candidates already drained.
std::vector<SearchHit> hits_of(const std::vector<TopKCandidate>& candidates, const VectorManifest& store,
                               DistanceMetric metric);

// The clusters a search visits: the `probes` readable centroids nearest to
// the query form, nearest first (equal distances: lower index first; NaN
// last).
std::vector<uint64_t> probe_order(DistanceMetric metric, const float* query, const float* centroids, size_t rows,
                                  size_t dims, uint64_t probes);

// The merge of search_multi: the hits of every query (each nearest first)
// grouped by node in order of first appearance, keeping the first hit's
// vector id; the group's distances aggregated; then the threshold (a NaN
// similarity fails it), a stable sort by distance and the cut to k.
std::vector<SearchHit> merge_hits_per_node(const std::vector<std::vector<SearchHit>>& per_query,
                                           Aggregation aggregation, DistanceMetric metric,
                                           std::optional<float> threshold, int64_t k);

// The listed vectors of an index copied out of a store in list order: the
// ids the store can give and their floats one after another, list after
// list in one block (see FloatBlock), so
// that a search scans each probed list front to back instead of looking
// every id up where the store keeps it. Valid for the index version and the
// store it was built from; a search with it finds exactly what one without
// it finds.
struct ListRows {
  struct List {
    size_t begin = 0;  // rows [begin, end) of `ids` and `rows`
    size_t end = 0;
  };
  std::unordered_map<uint64_t, List> lists;
  std::vector<uint64_t> ids;
  FloatBlock rows;  // ids.size() x dimensions, list after list
  // Under cosine, each row's sum of squares (cosine_query_squares), so that
  // a search reads the rows for their products alone.
  std::vector<float> squares;
};
ListRows build_list_rows(const IvfIndexState& index, const SearchManifest& store);

// Up to k hits nearest first (every hit for a negative k). An untrained index
// gives none, whatever the lengths. A query whose length is not the index's
// dimensions is a DimensionMismatch, a store of other dimensions a
// ManifestDimensionMismatch.
std::expected<std::vector<SearchHit>, IvfError> ivf_search(const IvfIndexState& index, const SearchManifest& store,
                                                          std::span<const float> query, int64_t k,
                                                          const std::optional<SearchParams>& params,
                                                          const ListRows* list_rows = nullptr);

// One search of 2k candidates per query (with the options' n_probe, without
// their threshold), merged per node with the aggregation, then the threshold,
// ordered by aggregated distance and cut to k.
std::expected<std::vector<SearchHit>, IvfError> ivf_search_multi(const IvfIndexState& index,
                                                                const SearchManifest& store,
                                                                std::span<const std::span<const float>> queries,
                                                                int64_t k, Aggregation aggregation,
                                                                const std::optional<SearchParams>& params,
                                                                const ListRows* list_rows = nullptr);

}  // namespace morvid
