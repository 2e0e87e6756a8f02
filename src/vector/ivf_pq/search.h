// Search over an IVF-PQ index by asymmetric distance computation: the query
// is compared once with every codeword of every subspace, and a listed
// vector's score is the sum of its code's table entries. Results are ranked
// and reported by the index's metric, as the IVF index reports them:
//  - euclidean: the table holds squared distances (to the query's residual
//    against each probed centroid, with residuals), the sum estimates the
//    squared distance, and its square root is the distance;
//  - dot product and cosine: the table holds inner products with the
//    codewords, the same for every list; with residuals a list adds the
//    query's product with its centroid, as the stored vector is the centroid
//    plus the coded residual. The distance is -product (dot), or for cosine
//    1 - product x the listing's inverse reconstructed length (kept per
//    listing, IvfPqIndexState::listing_scale) on the normalised query: the
//    cosine distance of the reconstructed vector, within [0, 2].
// The caller's manifest only maps vector ids to node ids.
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

// Entry (s, c): the inner product of subspace s of x and codeword c.
std::vector<float> pq_inner_product_table(const IvfPqIndexState& index, const float* x);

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
