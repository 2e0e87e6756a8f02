/*
 * Trains and applies the product quantizer. The distance and inner-product kernels read
 * coordinate-major codebooks, and the AVX path is chosen at run time. Training keeps one
 * SubspaceTraining per subspace, holding a copy of that subspace's columns and its codebook, and
 * runs seeding, then max_iterations Lloyd rounds, then a final mend, in that order.
 * pq_train_codebooks runs each stage over all subspaces in parallel, so the calling thread can
 * stop between stages. pq_encode uses the transposed codebooks to pick the nearest codeword per
 * subspace.
 */
#include "vector/ivf_pq/quantizer.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "vector/ivf/kmeans.h"

namespace morvid {

// The seeding weights use this sum. The kernels below add each codeword's terms in the same
// coordinate order.
float squared_euclidean(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

namespace {

// The coordinate is the outer loop, so each row of `transposed` is read contiguously. Because
// `out` accumulates, it is zeroed first. With sd = 2, out[c] = (x0 − row0[c])² + (x1 − row1[c])²,
// added j = 0 first.
void distances_portable(const float* sub, const float* transposed, size_t count, size_t sd, float* out) {
  std::fill(out, out + count, 0.0f);
  for (size_t j = 0; j < sd; ++j) {
    const float x = sub[j];
    const float* row = transposed + j * count;
    for (size_t c = 0; c < count; ++c) {
      const float d = x - row[c];
      out[c] += d * d;
    }
  }
}

void products_portable(const float* sub, const float* transposed, size_t count, size_t sd, float* out) {
  std::fill(out, out + count, 0.0f);
  for (size_t j = 0; j < sd; ++j) {
    const float x = sub[j];
    const float* row = transposed + j * count;
    for (size_t c = 0; c < count; ++c) out[c] += x * row[c];
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Each lane of `acc` holds one codeword and adds its coordinates in order j. Unaligned loads are
// used because row j starts at j × count + c.
__attribute__((target("avx"))) void products_avx(const float* sub, const float* transposed, size_t count, size_t sd,
                                                  float* out) {
  // For count = 13, whole = 8: codewords 0–7 take the vector loop and 8–12 the scalar tail.
  const size_t whole = count - count % 8;
  for (size_t c = 0; c < whole; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t j = 0; j < sd; ++j) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(sub[j]), _mm256_loadu_ps(transposed + j * count + c)));
    }
    _mm256_storeu_ps(out + c, acc);
  }
  for (size_t c = whole; c < count; ++c) {
    float sum = 0.0f;
    for (size_t j = 0; j < sd; ++j) sum += sub[j] * transposed[j * count + c];
    out[c] = sum;
  }
}

// Multiply and add stay separate instructions, as in the portable loop.
__attribute__((target("avx"))) void distances_avx(const float* sub, const float* transposed, size_t count,
                                                   size_t sd, float* out) {
  // The same split into eight-wide blocks and a scalar tail as products_avx.
  const size_t whole = count - count % 8;
  for (size_t c = 0; c < whole; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t j = 0; j < sd; ++j) {
      const __m256 d = _mm256_sub_ps(_mm256_set1_ps(sub[j]), _mm256_loadu_ps(transposed + j * count + c));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    }
    _mm256_storeu_ps(out + c, acc);
  }
  for (size_t c = whole; c < count; ++c) {
    float sum = 0.0f;
    for (size_t j = 0; j < sd; ++j) {
      const float d = sub[j] - transposed[j * count + c];
      sum += d * d;
    }
    out[c] = sum;
  }
}
#endif

}  // namespace

void squared_distances_to_codewords(const float* sub, const float* transposed, size_t count, size_t subspace_dim,
                                    float* out) {
#if defined(__x86_64__) || defined(__i386__)
  // The feature is tested on every call. Non-x86 builds compile only the portable loop.
  if (cpu_has_avx()) return distances_avx(sub, transposed, count, subspace_dim, out);
#endif
  distances_portable(sub, transposed, count, subspace_dim, out);
}

void inner_products_to_codewords(const float* sub, const float* transposed, size_t count, size_t subspace_dim,
                                 float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_has_avx()) return products_avx(sub, transposed, count, subspace_dim, out);
#endif
  products_portable(sub, transposed, count, subspace_dim, out);
}

// NaN never compares smaller, so it is never chosen. For {3, NaN, 1, 1} the result is 2; an
// all-NaN input leaves `chosen` at 0.
size_t nearest_of(const float* distances, size_t count) {
  float best = std::numeric_limits<float>::infinity();
  size_t chosen = 0;
  for (size_t c = 0; c < count; ++c) {
    if (distances[c] < best) {
      best = distances[c];
      chosen = c;
    }
  }
  return chosen;
}

// For count = 2 and sd = 3, [a0 a1 a2 b0 b1 b2] becomes [a0 b0 a1 b1 a2 b2].
std::vector<float> transpose_codebook(const std::vector<float>& codebook, size_t count, size_t subspace_dim) {
  std::vector<float> out(count * subspace_dim);
  for (size_t c = 0; c < count; ++c) {
    for (size_t j = 0; j < subspace_dim; ++j) out[j * count + c] = codebook[c * subspace_dim + j];
  }
  return out;
}

PqCodebooks transpose_codebooks(const PqCodebooks& codebooks, size_t count, size_t subspace_dim) {
  PqCodebooks out;
  out.reserve(codebooks.size());
  for (const std::vector<float>& book : codebooks) out.push_back(transpose_codebook(book, count, subspace_dim));
  return out;
}

namespace {

// One subspace's training: its columns of the training rows, copied once so
// that every loop reads contiguous memory, and its codebook.
struct SubspaceTraining {
  std::vector<float> subs;      // n x subspace_dim
  std::vector<float> codebook;  // num_centroids x subspace_dim
};

// Gathers the subspace's columns and seeds its codebook with k-means++ on
// squared Euclidean distances.
SubspaceTraining seed_subspace(size_t subspace, std::span<const float> training, size_t n, const PqLayout& layout,
                               std::mt19937_64& gen) {
  const size_t sd = layout.subspace_dim;
  const size_t k = layout.num_centroids;
  // Subspace s covers coordinates s × sd up to s × sd + sd − 1 of each training row. All k
  // codebook rows are overwritten below: the first draw fills row 0 and each pass of the loop
  // fills row c.
  SubspaceTraining t{std::vector<float>(n * sd), std::vector<float>(k * sd, 0.0f)};
  for (size_t i = 0; i < n; ++i) {
    std::copy_n(training.data() + i * layout.dimensions + subspace * sd, sd, t.subs.data() + i * sd);
  }
  // The first codeword is a sub-vector drawn uniformly from the n rows.
  const size_t first = std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
  std::copy_n(t.subs.data() + first * sd, sd, t.codebook.data());
  // The weights start at infinity. Each pass hands lower_weight only the distance to the newest
  // codeword, so a weight carries what the earlier codewords gave it. The total is summed anew on
  // each pass.
  std::vector<float> weights(n, std::numeric_limits<float>::infinity());
  for (size_t c = 1; c < k; ++c) {
    const float* newest = t.codebook.data() + (c - 1) * sd;
    float total = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      lower_weight(weights[j], squared_euclidean(t.subs.data() + j * sd, newest, sd));
      total += weights[j];
    }
    // The row index kmeanspp_draw picks from the weights and their total becomes codeword c.
    std::copy_n(t.subs.data() + kmeanspp_draw(weights, total, gen) * sd, sd, t.codebook.data() + c * sd);
  }
  return t;
}

// Every sub-vector to its nearest codeword.
void assign_subspace(const SubspaceTraining& t, size_t n, const PqLayout& layout, std::vector<uint32_t>& assignment) {
  const size_t sd = layout.subspace_dim;
  const size_t k = layout.num_centroids;
  std::vector<float> distances(k);
  // The codebook changes between rounds, so it is transposed again on every assignment pass.
  const std::vector<float> transposed = transpose_codebook(t.codebook, k, sd);
  for (size_t j = 0; j < n; ++j) {
    squared_distances_to_codewords(t.subs.data() + j * sd, transposed.data(), k, sd, distances.data());
    assignment[j] = static_cast<uint32_t>(nearest_of(distances.data(), k));
  }
}

// One Lloyd round: every sub-vector to its nearest codeword, then each
// codeword with members to their mean, and each one without members
// re-seeded by the coarse k-means' rule (a wasted codeword would code
// nothing).
void lloyd_round(SubspaceTraining& t, size_t n, const PqLayout& layout) {
  const size_t sd = layout.subspace_dim;
  const size_t k = layout.num_centroids;
  std::vector<uint32_t> assignment(n);
  assign_subspace(t, n, layout, assignment);
  std::vector<float> sums(k * sd, 0.0f);
  std::vector<uint32_t> counts(k, 0);
  for (size_t j = 0; j < n; ++j) {
    // The widening to size_t comes before the multiplication by sd.
    float* row = sums.data() + size_t{assignment[j]} * sd;
    const float* v = t.subs.data() + j * sd;
    for (size_t d = 0; d < sd; ++d) row[d] += v[d];
    ++counts[assignment[j]];
  }
  for (size_t c = 0; c < k; ++c) {
    // A codeword without members keeps its old value here. The reseed call below then handles it,
    // using this round's assignment and counts.
    if (counts[c] == 0) continue;
    const float count = static_cast<float>(counts[c]);
    for (size_t d = 0; d < sd; ++d) t.codebook[c * sd + d] = sums[c * sd + d] / count;
  }
  kmeans_reseed_empty_clusters(t.subs, n, sd, assignment, counts, t.codebook, DistanceMetric::Euclidean);
}

// After the last round, as the coarse k-means does: codewords the final
// codebook leaves without members are re-seeded while that mends any.
void mend_subspace(SubspaceTraining& t, size_t n, const PqLayout& layout) {
  std::vector<uint32_t> assignment(n);
  // The mend calls `assign` again after re-seeding, so assignments follow the changed codebook.
  auto assign = [&] { assign_subspace(t, n, layout, assignment); };
  assign();
  kmeans_mend_empty_clusters(t.subs, n, layout.subspace_dim, assignment, t.codebook, layout.num_centroids,
                             DistanceMetric::Euclidean, assign);
}

}  // namespace

std::vector<float> pq_train_subspace(size_t subspace, std::span<const float> training, size_t n,
                                     const PqLayout& layout, size_t max_iterations, std::mt19937_64& gen) {
  SubspaceTraining t = seed_subspace(subspace, training, n, layout, gen);
  // Exactly max_iterations rounds run, with no convergence test.
  for (size_t it = 0; it < max_iterations; ++it) lloyd_round(t, n, layout);
  // With zero iterations, the k-means++ seeds are returned unmended, as pq_train_codebooks also
  // does.
  if (max_iterations > 0) mend_subspace(t, n, layout);
  return std::move(t.codebook);
}

std::optional<PqCodebooks> pq_train_codebooks(std::span<const float> training, size_t n, const PqLayout& layout,
                                              size_t max_iterations, const StopCheck& should_stop) {
  // All subspaces advance a round at a time, so that the calling thread can
  // ask should_stop between rounds.
  std::vector<SubspaceTraining> subspaces(layout.num_subspaces);
  // Each pool thread has its own generator seeded without a fixed seed. Which generator a subspace
  // uses depends on the thread that runs it, so codebooks differ from run to run.
  tbb::enumerable_thread_specific<std::mt19937_64> generators([] { return seeded_generator(std::nullopt); });
  auto each_subspace = [&](auto&& step) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, layout.num_subspaces), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t s = r.begin(); s < r.end(); ++s) step(s);
    });
  };
  // The stop check runs on the calling thread, before seeding and before each round, but not
  // before the mend. A stop returns nothing, and the partly trained codebooks are dropped.
  if (stop_requested(should_stop)) return std::nullopt;
  // Each job writes only its own slot of `subspaces`, so the jobs share no written state.
  each_subspace([&](size_t s) { subspaces[s] = seed_subspace(s, training, n, layout, generators.local()); });
  for (size_t it = 0; it < max_iterations; ++it) {
    if (stop_requested(should_stop)) return std::nullopt;
    each_subspace([&](size_t s) { lloyd_round(subspaces[s], n, layout); });
  }
  if (max_iterations > 0) each_subspace([&](size_t s) { mend_subspace(subspaces[s], n, layout); });
  PqCodebooks out;
  out.reserve(layout.num_subspaces);
  // The codebooks are moved out in subspace order, one per subspace.
  for (SubspaceTraining& t : subspaces) out.push_back(std::move(t.codebook));
  return out;
}

// `v` must hold num_subspaces × subspace_dim floats and `transposed` the coordinate-major
// codebooks. The distance buffer is allocated on each call.
void pq_encode(const PqCodebooks& transposed, const PqLayout& layout, std::span<const float> v, uint8_t* code) {
  std::vector<float> distances(layout.num_centroids);
  for (size_t s = 0; s < layout.num_subspaces; ++s) {
    squared_distances_to_codewords(v.data() + s * layout.subspace_dim, transposed[s].data(), layout.num_centroids,
                                   layout.subspace_dim, distances.data());
    // Only the low 8 bits are kept. IvfPqIndexState::create refuses more than 256 centroids, which
    // keeps every index within a byte.
    code[s] = static_cast<uint8_t>(nearest_of(distances.data(), layout.num_centroids));
  }
}

}  // namespace morvid
