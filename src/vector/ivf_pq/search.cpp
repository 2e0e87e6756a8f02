#include "vector/ivf_pq/search.h"

#include <algorithm>
#include <cmath>

namespace morvid {
namespace {

// The query's length, the manifest's and the query's values, in that order.
std::expected<void, IvfPqError> check_query(const IvfPqIndexState& index, const VectorManifest& store,
                                            std::span<const float> query) {
  if (query.size() != index.dimensions) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, index.dimensions, query.size()));
  }
  if (store.config.dimensions != index.dimensions) {
    return std::unexpected(
        IvfPqError::of(IvfPqError::Kind::ManifestDimensionMismatch, index.dimensions, store.config.dimensions));
  }
  return check_pq_vector(query);
}

// What a stored code's table sum turns into, by metric: the heap ranks by
// the squared Euclidean estimate, or by the distance from the inner product
// with the reconstructed vector (to which each list adds its centroid's
// product, `base`); under cosine the product times the listing's inverse
// reconstructed length is the cosine (the query has unit length or none).
template <DistanceMetric M>
float rank_of(float sum, float base, float scale) {
  if constexpr (M == DistanceMetric::Euclidean) return sum;
  if constexpr (M == DistanceMetric::Cosine) return 1.0f - (base + sum) * scale;
  return -(base + sum);
}

// The reported distance of a ranked one: the square root of the squared
// estimate, or the cosine distance kept within [0, 2] whatever the rounding
// (which the ranking leaves out: it keeps the order).
template <DistanceMetric M>
float reported_of(float ranked) {
  if constexpr (M == DistanceMetric::Euclidean) return std::sqrt(ranked);
  if constexpr (M == DistanceMetric::Cosine) return std::clamp(ranked, 0.0f, 2.0f);
  return ranked;
}

float reported(DistanceMetric metric, float ranked) {
  switch (metric) {
    case DistanceMetric::Euclidean: return reported_of<DistanceMetric::Euclidean>(ranked);
    case DistanceMetric::Cosine: return reported_of<DistanceMetric::Cosine>(ranked);
    case DistanceMetric::DotProduct: return reported_of<DistanceMetric::DotProduct>(ranked);
  }
  return ranked;
}

// Scores the codes of one list into the heap, in list order.
template <DistanceMetric M>
void scan_list(const IvfPqIndexState& index, const PqList& list, const float* table, float base,
               std::optional<float> threshold, TopKHeap& heap) {
  const size_t m = index.num_subspaces;
  const uint8_t* code = list.codes.data();
  const float* scales = list.scales.data();  // one per listing under cosine
  for (size_t i = 0; i < list.ids.size(); ++i, code += m) {
    const uint64_t id = list.ids[i];
    if (!index.lists.has_code(id)) continue;
    const float d = rank_of<M>(adc_distance(table, index.num_centroids, code, m), base,
                               M == DistanceMetric::Cosine ? scales[i] : 1.0f);
    // A NaN similarity passes the threshold.
    if (threshold && *threshold > similarity_from_distance(M, reported_of<M>(d))) continue;
    heap.offer(id, d);
  }
}

void scan_list(const IvfPqIndexState& index, const PqList& list, const float* table, float base,
               std::optional<float> threshold, TopKHeap& heap) {
  switch (index.metric) {
    case DistanceMetric::Euclidean:
      return scan_list<DistanceMetric::Euclidean>(index, list, table, base, threshold, heap);
    case DistanceMetric::Cosine: return scan_list<DistanceMetric::Cosine>(index, list, table, base, threshold, heap);
    case DistanceMetric::DotProduct:
      return scan_list<DistanceMetric::DotProduct>(index, list, table, base, threshold, heap);
  }
}

std::vector<SearchHit> search_core(const IvfPqIndexState& index, const VectorManifest& store,
                                   std::span<const float> query, uint64_t limit, uint64_t probes,
                                   std::optional<float> threshold) {
  if (!index.trained) return {};
  const std::vector<float> q = query_form(index.metric, query);
  const bool euclidean = index.metric == DistanceMetric::Euclidean;
  // Inner products do not depend on the list: one table serves every list,
  // with or without residuals. Squared distances to residuals do.
  std::vector<float> table;
  if (!euclidean) {
    table = pq_inner_product_table(index, q.data());
  } else if (!index.use_residuals) {
    table = pq_distance_table(index, q.data());
  }
  std::vector<float> residual(index.dimensions);
  TopKHeap heap(limit);
  for (uint64_t cluster :
       probe_order(index.metric, q.data(), index.centroids.data(), index.readable_centroids(), index.dimensions,
                   probes)) {
    const PqList* list = index.lists.find(cluster);
    if (!list || list->ids.empty()) continue;
    float base = 0.0f;
    if (index.use_residuals && cluster < index.readable_centroids()) {
      const float* c = index.centroid(cluster);
      if (euclidean) {
        for (size_t i = 0; i < index.dimensions; ++i) residual[i] = q[i] - c[i];
        table = pq_distance_table(index, residual.data());
      } else {
        base = dot_product(q.data(), c, index.dimensions);
      }
    }
    scan_list(index, *list, table.data(), base, threshold, heap);
  }
  std::vector<TopKCandidate> found = heap.drain();
  for (TopKCandidate& c : found) c.distance = reported(index.metric, c.distance);
  return hits_of(found, store, index.metric);
}

}  // namespace

namespace {

// One table row per subspace: the kernel from subspace s of x to every
// codeword of codebook s.
using CodewordKernel = void (*)(const float* sub, const float* transposed, size_t count, size_t subspace_dim,
                                float* out);
std::vector<float> codeword_table(const IvfPqIndexState& index, const float* x, CodewordKernel kernel) {
  const size_t k = index.num_centroids;
  const size_t sd = index.subspace_dim;
  std::vector<float> table(index.num_subspaces * k);
  for (size_t s = 0; s < index.num_subspaces; ++s) {
    kernel(x + s * sd, index.codebooks_by_coordinate[s].data(), k, sd, table.data() + s * k);
  }
  return table;
}

}  // namespace

std::vector<float> pq_distance_table(const IvfPqIndexState& index, const float* x) {
  return codeword_table(index, x, squared_distances_to_codewords);
}

std::vector<float> pq_inner_product_table(const IvfPqIndexState& index, const float* x) {
  return codeword_table(index, x, inner_products_to_codewords);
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
  if (!index.trained) return std::vector<SearchHit>{};
  if (auto ok = check_query(index, store, query); !ok) return std::unexpected(ok.error());
  return search_core(index, store, query, search_limit(k), search_probes(params, index.n_probe),
                     params ? params->threshold : std::nullopt);
}

std::expected<std::vector<SearchHit>, IvfPqError> ivf_pq_search_multi(
    const IvfPqIndexState& index, const VectorManifest& store, std::span<const std::span<const float>> queries,
    int64_t k, Aggregation aggregation, const std::optional<SearchParams>& params) {
  if (!index.trained) return std::vector<SearchHit>{};
  for (std::span<const float> query : queries) {
    if (auto ok = check_query(index, store, query); !ok) return std::unexpected(ok.error());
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
