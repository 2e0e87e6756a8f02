#include "vector/ivf_pq/search.h"

namespace morvid {
namespace {

std::expected<void, IvfPqError> check_length(const IvfPqIndexState& index, std::span<const float> query) {
  if (query.size() == index.dimensions) return {};
  return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, index.dimensions, query.size()));
}

std::vector<SearchHit> search_core(const IvfPqIndexState& index, const VectorManifest& store,
                                   std::span<const float> query, uint64_t limit, uint64_t probes,
                                   std::optional<float> threshold) {
  if (!index.trained) return {};
  const std::vector<float> q = query_form(index.metric, query);
  const size_t m = index.num_subspaces;
  std::vector<float> table;
  if (!index.use_residuals) table = pq_distance_table(index, q.data());
  std::vector<float> residual(index.dimensions);
  TopKHeap heap(limit);
  for (uint64_t cluster :
       probe_order(index.metric, q.data(), index.centroids.data(), index.readable_centroids(), index.dimensions,
                   probes)) {
    auto list = index.inverted_lists.find(cluster);
    if (list == index.inverted_lists.end() || list->second.empty()) continue;
    if (index.use_residuals) {
      const float* c = index.centroid(cluster);
      for (size_t i = 0; i < index.dimensions; ++i) residual[i] = q[i] - c[i];
      table = pq_distance_table(index, residual.data());
    }
    for (uint64_t id : list->second) {
      auto code = index.codes.find(id);
      if (code == index.codes.end() || code->second.size() < m) continue;  // no (whole) code
      const float d = adc_distance(table.data(), index.num_centroids, code->second.data(), m);
      // A NaN similarity passes the threshold.
      if (threshold && *threshold > similarity_from_distance(index.metric, d)) continue;
      heap.offer(id, d);
    }
  }
  return drain_hits(heap, store, index.metric);
}

}  // namespace

std::vector<float> pq_distance_table(const IvfPqIndexState& index, const float* x) {
  const size_t k = index.num_centroids;
  const size_t sd = index.subspace_dim;
  std::vector<float> table(index.num_subspaces * k);
  for (size_t s = 0; s < index.num_subspaces; ++s) {
    squared_distances_to_codewords(x + s * sd, index.codebooks_by_coordinate[s].data(), k, sd, table.data() + s * k);
  }
  return table;
}

float adc_distance(const float* table, size_t num_centroids, const uint8_t* code, size_t num_subspaces) {
  float total = 0.0f;
  size_t s = 0;
  for (; s + 8 <= num_subspaces; s += 8) {
    const float* t = table + s * num_centroids;
    const size_t k = num_centroids;
    const float block = t[code[s]] + t[k + code[s + 1]] + t[2 * k + code[s + 2]] + t[3 * k + code[s + 3]] +
                        t[4 * k + code[s + 4]] + t[5 * k + code[s + 5]] + t[6 * k + code[s + 6]] +
                        t[7 * k + code[s + 7]];
    total += block;
  }
  for (; s < num_subspaces; ++s) total += table[s * num_centroids + code[s]];
  return total;
}

std::expected<std::vector<SearchHit>, IvfPqError> ivf_pq_search(const IvfPqIndexState& index,
                                                                const VectorManifest& store,
                                                                std::span<const float> query, int64_t k,
                                                                const std::optional<SearchParams>& params) {
  if (auto ok = check_length(index, query); !ok) return std::unexpected(ok.error());
  return search_core(index, store, query, search_limit(k), search_probes(params, index.n_probe),
                     params ? params->threshold : std::nullopt);
}

std::expected<std::vector<SearchHit>, IvfPqError> ivf_pq_search_multi(
    const IvfPqIndexState& index, const VectorManifest& store, std::span<const std::span<const float>> queries,
    int64_t k, Aggregation aggregation, const std::optional<SearchParams>& params) {
  for (std::span<const float> query : queries) {
    if (auto ok = check_length(index, query); !ok) return std::unexpected(ok.error());
  }
  if (queries.empty() || !index.trained) return std::vector<SearchHit>{};
  const uint64_t probes = search_probes(params, index.n_probe);
  const uint64_t per_query = per_query_limit(k);
  std::vector<std::vector<SearchHit>> found;
  found.reserve(queries.size());
  for (std::span<const float> query : queries) {
    found.push_back(search_core(index, store, query, per_query, probes, std::nullopt));
  }
  return merge_hits_per_node(found, aggregation, index.metric, params ? params->threshold : std::nullopt, k);
}

}  // namespace morvid
