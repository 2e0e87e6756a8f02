// Exact nearest-neighbour search: the distance from a query to every
// candidate, nearest first. Nothing is stored; the caller passes the
// candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/vectors/distance.h"

namespace morvid {

struct BruteForceHit {
  int64_t node_id = 0;
  float distance = 0;
  float similarity = 0;  // similarity_from_distance of the search's metric
  bool operator==(const BruteForceHit&) const = default;
};

enum class BruteForceError : uint8_t {
  CountMismatch,         // "vectors and node_ids must have same length"
  VectorLengthMismatch,  // "vector length mismatch": a candidate's length differs from the query's
};
std::string_view brute_force_error_text(BruteForceError error);

// Candidates as separate rows; node_ids[j] belongs to vectors[j]. Results are
// ordered by distance ascending, equal distances in input order, NaN
// distances last (in input order); at most k of them, all when k is negative.
std::expected<std::vector<BruteForceHit>, BruteForceError> brute_force_search(
    std::span<const std::span<const float>> vectors, std::span<const int64_t> node_ids,
    std::span<const float> query, int64_t k, DistanceMetric metric);

// The same over a row-major matrix of node_ids.size() rows of `dimensions`
// floats each (a matrix of another size is a CountMismatch).
std::expected<std::vector<BruteForceHit>, BruteForceError> brute_force_search_matrix(
    std::span<const float> matrix, size_t dimensions, std::span<const int64_t> node_ids,
    std::span<const float> query, int64_t k, DistanceMetric metric);

// The order of the results: ascending distance with every NaN after every
// number; ties (and -0.0 against 0.0) are left to the caller's tie-break.
// A strict weak order, unlike plain `<` when NaN is possible.
inline bool distance_before(float a, float b) {
  if (b != b) return a == a;  // a number comes before NaN; NaN is not before NaN
  return a < b;
}

}  // namespace morvid
