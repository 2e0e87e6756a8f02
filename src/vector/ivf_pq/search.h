// Search over an IVF-PQ index by asymmetric distance computation: the query
// (or, with residuals, its residual against each probed centroid) is compared
// once with every codeword of every subspace, and each listed vector's
// distance is the sum of its code's table entries, an estimate of the squared
// Euclidean distance. The caller's manifest only maps vector ids to node ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/vectors/store.h"
#include "vector/ivf/search.h"
#include "vector/ivf_pq/index.h"

namespace morvid {

// Entry (s, c) at s x num_centroids + c: the squared Euclidean distance
// between subspace s of x and codeword c of codebook s.
std::vector<float> pq_distance_table(const IvfPqIndexState& index, const float* x);

// The estimate for one code: the table entries of its bytes summed eight
// subspaces at a time (each block summed in order, then added to the total),
// then the remaining subspaces one at a time.
float adc_distance(const float* table, size_t num_centroids, const uint8_t* code, size_t num_subspaces);

// Up to k hits nearest first (all for a negative k); none when untrained. A
// query whose length is not the index's dimensions is a DimensionMismatch.
std::expected<std::vector<SearchHit>, IvfPqError> ivf_pq_search(const IvfPqIndexState& index,
                                                                const VectorManifest& store,
                                                                std::span<const float> query, int64_t k,
                                                                const std::optional<SearchParams>& params);

std::expected<std::vector<SearchHit>, IvfPqError> ivf_pq_search_multi(
    const IvfPqIndexState& index, const VectorManifest& store, std::span<const std::span<const float>> queries,
    int64_t k, Aggregation aggregation, const std::optional<SearchParams>& params);

}  // namespace morvid
