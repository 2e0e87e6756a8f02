// The product quantizer of the IVF-PQ index: a vector is cut into
// num_subspaces contiguous sub-vectors of subspace_dim floats; each subspace
// has a codebook of num_centroids codewords, and a vector's code is one byte
// per subspace, the index of the nearest codeword by squared Euclidean
// distance (lowest index on ties, NaN never chosen).
//
// Codebooks are trained by a k-means of their own per subspace: k-means++
// seeding on squared Euclidean distances, then exactly max_iterations Lloyd
// rounds with no convergence test. A codeword left without members is
// re-seeded by the coarse k-means' rule, in every round and after the last
// one, so that no codeword is wasted as far as the sub-vectors' distinct
// values allow. The subspaces train as independent jobs on
// the data-parallel pool, each with a generator of its pool thread seeded from
// the operating system, all of them one round at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "vector/ivf/kmeans.h"

namespace morvid {

struct PqLayout {
  size_t dimensions = 0;
  size_t num_subspaces = 0;
  size_t num_centroids = 0;
  size_t subspace_dim = 0;  // dimensions / num_subspaces, a whole number
};

// One codebook per subspace: num_centroids x subspace_dim floats, row-major.
using PqCodebooks = std::vector<std::vector<float>>;

// The sum over the coordinates, in order, of the squared differences.
float squared_euclidean(const float* a, const float* b, size_t n);

// Callers guarantee 1 <= num_centroids <= n, and that `training` holds at
// least n x dimensions floats (row-major). Nothing when `should_stop`, asked
// on the calling thread before the seeding and before each round, says so.
std::optional<PqCodebooks> pq_train_codebooks(std::span<const float> training, size_t n, const PqLayout& layout,
                                              size_t max_iterations, const StopCheck& should_stop = {});
std::vector<float> pq_train_subspace(size_t subspace, std::span<const float> training, size_t n,
                                     const PqLayout& layout, size_t max_iterations, std::mt19937_64& gen);

// Writes the num_subspaces code bytes of v (dimensions floats) into `code`,
// given the codebooks coordinate-major; a codeword index above 255 keeps its
// low 8 bits.
void pq_encode(const PqCodebooks& transposed, const PqLayout& layout, std::span<const float> v, uint8_t* code);

// A codebook coordinate-major: element j x count + c is coordinate j of
// codeword c. Distances to every codeword at once read it in order.
std::vector<float> transpose_codebook(const std::vector<float>& codebook, size_t count, size_t subspace_dim);
PqCodebooks transpose_codebooks(const PqCodebooks& codebooks, size_t count, size_t subspace_dim);

// out[c] = squared_euclidean(sub, codeword c), bit for bit (each sum over the
// coordinates in order), eight codewords at a time where the processor has
// AVX. `transposed` is a coordinate-major codebook of `count` codewords.
void squared_distances_to_codewords(const float* sub, const float* transposed, size_t count, size_t subspace_dim,
                                    float* out);

// out[c] = the inner product of sub and codeword c (each sum over the
// coordinates in order), eight codewords at a time where the processor has
// AVX. The tables of the dot-product and cosine searches.
void inner_products_to_codewords(const float* sub, const float* transposed, size_t count, size_t subspace_dim,
                                 float* out);

// The nearest of `count` distances: +inf start, only a strictly smaller one
// replaces it (lowest index on ties, NaN never, all NaN gives 0).
size_t nearest_of(const float* distances, size_t count);

}  // namespace morvid
