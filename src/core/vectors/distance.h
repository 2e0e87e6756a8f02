// Distance metrics over vectors of 32-bit floats, normalisation and the
// distance-to-similarity rule shared by every vector feature.
//
// All arithmetic is 32-bit, round-to-nearest, without fused multiply-add,
// except the sums of cosine: its products and squares are added with one
// fused multiply-add each (hardware FMA, or std::fma in the portable
// kernel), which makes a row's squares ride along with its products at no
// cost. Every sum is formed the same way whichever kernel runs:
// eight lane sums, lane k accumulating elements i with i mod 8 == k over the
// whole blocks of eight, reduced as ((w0+w4)+(w2+w6)) + ((w1+w5)+(w3+w7)),
// then the remaining n mod 8 elements added in ascending order. So the two
// kernels give bit-identical results and stored vectors do not depend on the
// machine that normalised them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvid {

enum class DistanceMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// The metric of a stored code, or nothing for a code above 2.
std::optional<DistanceMetric> distance_metric_from_code(uint8_t code);
// "Cosine", "Euclidean" or "DotProduct": the variant names of the manifest JSON.
std::string_view distance_metric_name(DistanceMetric metric);
// Case-insensitive: "euclidean"/"l2" and "dot"/"dotproduct"/"dot_product";
// every other text means cosine. Never fails.
DistanceMetric parse_distance_metric(std::string_view name);

// Raw kernels; both vectors hold n floats.
float dot_product(const float* a, const float* b, size_t n);
// 1 - dot / (|a| |b|), within [0, 2]. Two vectors of unit length to within
// the rounding of their sums (the normalize_vector test) take 1 - dot alone,
// so normalised vectors score as they always have; a zero vector has cosine
// 0 with everything (distance 1).
float cosine_distance(const float* a, const float* b, size_t n);
float euclidean_distance(const float* a, const float* b, size_t n);  // sqrt(sum (a-b)^2)
float dot_distance(const float* a, const float* b, size_t n);        // -dot

// The distance-function table, indexed by metric code.
using DistanceFn = float (*)(const float* a, const float* b, size_t n);
DistanceFn distance_function(DistanceMetric metric);

// The text of a distance asked for two vectors of different lengths.
inline constexpr std::string_view kVectorLengthMismatch = "vector length mismatch";
// Checked form: nothing when the lengths differ.
std::optional<float> vector_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b);

// Distances from one query to many rows of n floats: out[i] is bit-identical
// to distance_function(metric)(query, rows[i], n), computed four rows at a
// time for long scans.
void distances_to_query(DistanceMetric metric, const float* query, const float* const* rows, size_t count, size_t n,
                        float* out);
// The same with the query's sum of squares for cosine given
// (cosine_query_squares), for a caller that scans in batches: the sum is
// then taken once per query instead of once per batch.
// Also the rows' sums, for a caller that keeps them beside its rows
// (cosine_distances_with_squares).
float cosine_query_squares(const float* query, size_t n);
void distances_to_query(DistanceMetric metric, const float* query, float query_squares, const float* const* rows,
                        size_t count, size_t n, float* out);
// Cosine distances of rows whose sums of squares the caller kept
// (row_squares[i] = cosine_query_squares(rows[i], n)): out[i] is
// bit-identical to distances_to_query's, and the rows are read for their
// products alone.
void cosine_distances_with_squares(const float* query, float query_squares, const float* const* rows,
                                   const float* row_squares, size_t count, size_t n, float* out);

// Scales v to unit length when its norm is above 1e-10 and differs from 1 by
// more than the rounding of its sum ((size + 2) float epsilons); otherwise
// (zero, tiny, NaN norm, already unit length) leaves it unchanged, so that
// normalizing twice gives the floats of normalizing once. A finite vector
// whose sum of squares overflows 32 bits is scaled by its norm taken in
// double precision.
void normalize_vector(std::span<float> v);

// cosine 1 - d, euclidean 1 / (1 + d), dot product -d.
float similarity_from_distance(DistanceMetric metric, float distance);

// Kernel selection. AVX is used when the processor has it, unless a test has
// forced the portable kernel.
enum class VectorKernel : uint8_t { Portable, Avx };
VectorKernel active_vector_kernel();
void force_portable_vector_kernel(bool force);  // test hook

}  // namespace morvid
