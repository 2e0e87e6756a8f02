/*
 * Approximate nearest-neighbour search over an IVF index. Centroids are ranked against the query's
 * prepared form, the lists of the nearest probes are walked, distances are computed 64 rows at a
 * time, and the best candidates are kept in a TopKHeap that is finally mapped to nodes. Rows come
 * either from a prebuilt ListRows (contiguous copies, with each row's sum of squares under cosine)
 * or from a store lookup per id. A multi-query search runs the core once per query with twice k
 * and no threshold, then groups the hits by node and aggregates their distances.
 */
#include "vector/ivf/search.h"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

#include "util/ascii.h"
#include "vector/brute_force.h"

namespace morvid {
namespace {

std::vector<uint64_t> index_probes(const IvfIndexState& index, const float* query, uint64_t probes) {
  // Only the first readable_centroids() rows of the centroid array are ranked.
  return probe_order(index.metric, query, index.centroids.data(), index.readable_centroids(), index.dimensions,
                     probes);
}

std::expected<void, IvfError> check_lengths(const IvfIndexState& index, const VectorManifest& store,
                                            std::span<const float> query) {
  // The query is checked before the store, so a query and a store that are both of the wrong
  // length report DimensionMismatch.
  if (query.size() != index.dimensions) {
    return std::unexpected(IvfError::of(IvfError::Kind::DimensionMismatch, index.dimensions, query.size()));
  }
  if (store.config.dimensions != index.dimensions) {
    return std::unexpected(
        IvfError::of(IvfError::Kind::ManifestDimensionMismatch, index.dimensions, store.config.dimensions));
  }
  return check_ivf_vector(query);
}

// The search without the length checks.
std::vector<SearchHit> search_core(const IvfIndexState& index, const SearchManifest& store,
                                   const ListRows* list_rows, std::span<const float> query, uint64_t limit,
                                   uint64_t probes, std::optional<float> threshold) {
  // An untrained index gives no hits even when this is reached without the callers' own check.
  if (!index.trained) return {};
  const std::vector<float> q = query_form(index.metric, query);
  const size_t dims = index.dimensions;
  // Under cosine, the query's sum of squares is computed once per search instead of once per row;
  // other metrics pass 0.
  const float query_squares = index.metric == DistanceMetric::Cosine ? cosine_query_squares(q.data(), dims) : 0.0f;
  TopKHeap heap(limit);

  // Distances are computed a batch at a time with the multi-row kernel; the
  // candidates are still offered one by one in list order.
  constexpr size_t kBatch = 64;
  // These parallel arrays hold one batch; `pending` counts the filled slots and flush runs when it
  // reaches 64, so the arrays never overflow.
  uint64_t ids[kBatch];
  const float* rows[kBatch];
  float squares[kBatch];
  float distances[kBatch];
  size_t pending = 0;
  // Rows kept with their sums of squares need only their products.
  const bool kept_squares = list_rows && !list_rows->squares.empty();
  // flush offers the candidates in the order they were gathered. With a threshold of 0.8, a
  // similarity of 0.75 is dropped and one of 0.8 is offered.
  auto flush = [&] {
    if (kept_squares) {
      cosine_distances_with_squares(q.data(), query_squares, rows, squares, pending, dims, distances);
    } else {
      distances_to_query(index.metric, q.data(), query_squares, rows, pending, dims, distances);
    }
    for (size_t i = 0; i < pending; ++i) {
      const float d = distances[i];
      // A NaN similarity passes the threshold.
      if (threshold && *threshold > similarity_from_distance(index.metric, d)) continue;
      heap.offer(ids[i], d);
    }
    pending = 0;
  };
  // With zero dimensions, every row points at this static float, so the kernels still get a valid
  // address.
  static const float kNoValues = 0.0f;
  // Clusters are visited nearest first; a probed cluster with no list is skipped.
  for (uint64_t cluster : index_probes(index, q.data(), probes)) {
    if (list_rows) {
      auto list = list_rows->lists.find(cluster);
      if (list == list_rows->lists.end()) continue;
      const ListRows::List& l = list->second;
      const float* base = list_rows->rows.data();
      for (size_t i = l.begin; i < l.end; ++i) {
        ids[pending] = list_rows->ids[i];
        rows[pending] = dims == 0 ? &kNoValues : base + i * dims;
        if (kept_squares) squares[pending] = list_rows->squares[i];
        if (++pending == kBatch) flush();
      }
      continue;
    }
    auto list = index.inverted_lists.find(cluster);
    if (list == index.inverted_lists.end()) continue;
    for (uint64_t id : list->second) {
      // A null row is an id the store cannot resolve, and it is skipped.
      const float* v = store.row(id);
      if (!v) continue;
      ids[pending] = id;
      rows[pending] = v;
      if (++pending == kBatch) flush();
    }
  }
  // This flushes the last, partial batch.
  if (pending) flush();
  return drain_hits(heap, store.manifest, index.metric);
}

float aggregate(Aggregation mode, const std::vector<float>& distances) {
  switch (mode) {
    case Aggregation::Min: {
      // Min and Max start from the opposite infinity. A NaN distance never replaces the running
      // value, because both comparisons are false for it.
      float a = std::numeric_limits<float>::infinity();
      for (float d : distances) a = d < a ? d : a;
      return a;
    }
    case Aggregation::Max: {
      float a = -std::numeric_limits<float>::infinity();
      for (float d : distances) a = d > a ? d : a;
      return a;
    }
    case Aggregation::Sum:
    case Aggregation::Avg: {
      // The sum starts at -0.0, the additive identity, so a single -0.0 keeps its sign. For Avg,
      // [1, 2, 4] gives 7 / 3.
      float sum = -0.0f;
      for (float d : distances) sum += d;
      return mode == Aggregation::Sum ? sum : sum / static_cast<float>(distances.size());
    }
  }
  // This is reached only by a value outside the enum.
  return 0.0f;
}

}  // namespace

ListRows build_list_rows(const IvfIndexState& index, const SearchManifest& store) {
  const size_t dims = index.dimensions;
  ListRows out;
  out.lists.reserve(index.inverted_lists.size());
  size_t listed = 0;
  // All listed ids are counted first, so the float block is allocated once. A product listed x
  // dims that overflows throws bad_alloc instead of allocating too little.
  for (const auto& [cluster, ids] : index.inverted_lists) listed += ids.size();
  size_t floats = 0;
  if (__builtin_mul_overflow(listed, dims, &floats)) throw std::bad_alloc();
  out.ids.reserve(listed);
  FloatBlock rows(floats);
  float* next = rows.data();
  // The listed ids lie anywhere in the store: each lookup and each row read
  // is asked for a few ids ahead, so that their cache misses overlap.
  constexpr size_t kAhead = 8;
  std::vector<const float*> found;
  for (const auto& [cluster, ids] : index.inverted_lists) {
    found.resize(ids.size());
    // The first pass looks up every id of the list, asking the store to prefetch the lookup eight
    // ids ahead.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) store.rows.prefetch(ids[i + kAhead]);
      found[i] = store.row(ids[i]);
    }
    // A list whose ids all miss still gets an entry, with begin == end.
    ListRows::List& l = out.lists[cluster];
    l.begin = out.ids.size();
    for (size_t i = 0; i < ids.size(); ++i) {
      // The second pass prefetches the row eight ids ahead in 64-byte steps while it copies the
      // current one.
      if (i + kAhead < ids.size() && found[i + kAhead]) {
        const char* ahead = reinterpret_cast<const char*>(found[i + kAhead]);
        for (size_t b = 0; b < dims * sizeof(float); b += 64) __builtin_prefetch(ahead + b);
      }
      if (!found[i]) continue;
      out.ids.push_back(ids[i]);
      // `next` advances dims floats per kept row, so row j of `ids` starts at j x dims in the
      // block.
      next = std::copy_n(found[i], dims, next);
    }
    l.end = out.ids.size();
  }
  out.rows = std::move(rows);
  if (index.metric == DistanceMetric::Cosine) {
    out.squares.resize(out.ids.size());
    // Each row's sum of squares is stored only under cosine; search_core uses them when the vector
    // is non-empty.
    for (size_t i = 0; i < out.ids.size(); ++i) out.squares[i] = cosine_query_squares(out.rows.data() + i * dims, dims);
  }
  return out;
}

// A k of -1 gives the largest uint64, so no heap bound applies; a k of 10 gives 10.
uint64_t search_limit(int64_t k) { return k < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(k); }

uint64_t search_probes(const std::optional<SearchParams>& params, uint64_t index_n_probe) {
  // A set n_probe wins even when it is 0, and then no cluster is visited.
  return params && params->n_probe ? *params->n_probe : index_n_probe;
}

// A k of 5 asks each query for 10. The largest int64 doubled still fits in uint64.
uint64_t per_query_limit(int64_t k) { return k < 0 ? search_limit(k) : 2 * static_cast<uint64_t>(k); }

std::vector<SearchHit> drain_hits(TopKHeap& heap, const VectorManifest& store, DistanceMetric metric) {
  return hits_of(heap.drain(), store, metric);
}

std::vector<SearchHit> hits_of(const std::vector<TopKCandidate>& candidates, const VectorManifest& store,
                               DistanceMetric metric) {
  std::vector<SearchHit> hits;
  hits.reserve(candidates.size());
  for (const TopKCandidate& c : candidates) {
    auto node = store.vector_to_node.find(c.id);
    // A vector the store maps to no node gets node 0.
    hits.push_back({c.id, node == store.vector_to_node.end() ? 0 : node->second, c.distance,
                    similarity_from_distance(metric, c.distance)});
  }
  return hits;
}

std::vector<uint64_t> probe_order(DistanceMetric metric, const float* query, const float* centroids, size_t rows,
                                  size_t dims, uint64_t probes) {
  std::vector<const float*> pointers(rows);
  for (size_t i = 0; i < rows; ++i) pointers[i] = centroids + i * dims;
  std::vector<float> distances(rows);
  // The distance of every centroid row is computed in one call.
  distances_to_query(metric, query, pointers.data(), rows, dims, distances.data());
  std::vector<uint64_t> order(rows);
  for (size_t i = 0; i < rows; ++i) order[i] = i;
  // A probes value of 10 over 4 rows keeps and orders all 4.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(probes, rows));
  // When neither distance comes before the other (equal, or both NaN), the lower index goes first,
  // so the order is the same on every run.
  auto before = [&](uint64_t a, uint64_t b) {
    if (distance_before(distances[a], distances[b])) return true;
    if (distance_before(distances[b], distances[a])) return false;
    return a < b;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(), before);
  order.resize(keep);
  return order;
}

std::vector<SearchHit> merge_hits_per_node(const std::vector<std::vector<SearchHit>>& per_query,
                                           Aggregation aggregation, DistanceMetric metric,
                                           std::optional<float> threshold, int64_t k) {
  struct Group {
    uint64_t vector_id;
    uint64_t node_id;
    std::vector<float> distances;
  };
  std::vector<Group> groups;  // in order of first appearance
  // The map only gives a node's position in `groups`, and the vector keeps the order of first
  // appearance.
  std::unordered_map<uint64_t, size_t> group_of;
  for (const std::vector<SearchHit>& hits : per_query) {
    for (const SearchHit& hit : hits) {
      // The index offered is groups.size() before the push, so it is the new group's position.
      auto [it, fresh] = group_of.try_emplace(hit.node_id, groups.size());
      if (fresh) groups.push_back({hit.vector_id, hit.node_id, {}});
      groups[it->second].distances.push_back(hit.distance);
    }
  }
  std::vector<SearchHit> merged;
  merged.reserve(groups.size());
  for (const Group& g : groups) {
    const float a = aggregate(aggregation, g.distances);
    const float similarity = similarity_from_distance(metric, a);
    // Here a NaN similarity fails the threshold.
    if (threshold && !(similarity >= *threshold)) continue;
    merged.push_back({g.vector_id, g.node_id, a, similarity});
  }
  // The stable sort keeps the order of first appearance among equal distances.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchHit& a, const SearchHit& b) { return distance_before(a.distance, b.distance); });
  if (merged.size() > search_limit(k)) merged.resize(static_cast<size_t>(search_limit(k)));
  return merged;
}

Aggregation parse_aggregation(std::string_view name) {
  if (equals_ascii_nocase(name, "max")) return Aggregation::Max;
  if (equals_ascii_nocase(name, "avg") || equals_ascii_nocase(name, "average")) return Aggregation::Avg;
  if (equals_ascii_nocase(name, "sum")) return Aggregation::Sum;
  // Any other name, the empty one included, selects Min.
  return Aggregation::Min;
}

std::expected<std::vector<SearchHit>, IvfError> ivf_search(const IvfIndexState& index, const SearchManifest& store,
                                                          std::span<const float> query, int64_t k,
                                                          const std::optional<SearchParams>& params,
                                                          const ListRows* list_rows) {
  // An untrained index has no lengths to compare: it finds nothing.
  if (!index.trained) return std::vector<SearchHit>{};
  if (auto ok = check_lengths(index, store.manifest, query); !ok) return std::unexpected(ok.error());
  // A single search applies the threshold inside search_core, per candidate.
  const std::optional<float> threshold = params ? params->threshold : std::nullopt;
  return search_core(index, store, list_rows, query, search_limit(k), search_probes(params, index.n_probe),
                     threshold);
}

std::expected<std::vector<SearchHit>, IvfError> ivf_search_multi(const IvfIndexState& index,
                                                                const SearchManifest& store,
                                                                std::span<const std::span<const float>> queries,
                                                                int64_t k, Aggregation aggregation,
                                                                const std::optional<SearchParams>& params,
                                                                const ListRows* list_rows) {
  if (!index.trained) return std::vector<SearchHit>{};
  // Every query is checked before any search runs, so a bad last query returns its error without
  // any work done.
  for (std::span<const float> query : queries) {
    if (auto ok = check_lengths(index, store.manifest, query); !ok) return std::unexpected(ok.error());
  }
  // An empty query list passes the checks and gives no hits.
  if (queries.empty()) return std::vector<SearchHit>{};
  const uint64_t probes = search_probes(params, index.n_probe);
  const uint64_t per_query = per_query_limit(k);
  std::vector<std::vector<SearchHit>> found;
  found.reserve(queries.size());
  for (std::span<const float> query : queries) {
    // No threshold is applied per query, so a node's weaker hits still reach the aggregation, and
    // the threshold is tested against the aggregated distance.
    found.push_back(search_core(index, store, list_rows, query, per_query, probes, std::nullopt));
  }
  return merge_hits_per_node(found, aggregation, index.metric, params ? params->threshold : std::nullopt, k);
}

}  // namespace morvid
