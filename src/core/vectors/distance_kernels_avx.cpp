// AVX (not AVX2, not FMA) kernels, compiled per function for the AVX target so
// that the rest of the build stays baseline x86-64. Multiply and add stay
// separate instructions: no contraction, so each lane matches the portable
// kernel exactly.
#include "core/vectors/distance_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cmath>

// Applied to single functions, so only these bodies may use AVX instructions while the rest of the
// file stays baseline x86-64; running one on a processor without AVX would hit an invalid
// instruction, hence the caller's cpu_has_avx() check.
#define MORVID_AVX __attribute__((target("avx")))

namespace morvid::kernels {
namespace {

// ((w0+w4)+(w2+w6)) + ((w1+w5)+(w3+w7)), the same order as the portable kernel.
MORVID_AVX inline float reduce_lanes(__m256 w) {
  // The low and high 128-bit halves are added lane by lane, so lane k holds w_k + w_(k+4), the
  // same first pairing as the portable reduce_lanes.
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1));  // w0+w4 .. w3+w7
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (w0+w4)+(w2+w6), (w1+w5)+(w3+w7)
  // Shuffle control 1 moves t's lane 1 into lane 0, and _mm_add_ss adds only lane 0, giving
  // ((w0+w4)+(w2+w6)) + ((w1+w5)+(w3+w7)). Any other grouping rounds differently and breaks bit
  // identity with the portable kernels.
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// w_k + w_(k+4) of two vectors side by side: [a0+a4 .. a3+a7 | b0+b4 .. b3+b7].
MORVID_AVX inline __m256 halves(__m256 a, __m256 b) {
  // Control 0x20 takes the low halves of a and b, and 0x31 takes their high halves, so one add
  // does the first pairing step for two vectors at once.
  return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// reduce_lanes of eight vectors at once, each sum formed in the same order;
// out[i] is the sum of v[i]. Eight single reductions cost about as much as
// the products of a short row.
MORVID_AVX inline void reduce_lanes_x8(__m256 v0, __m256 v1, __m256 v2, __m256 v3, __m256 v4, __m256 v5, __m256 v6,
                                       __m256 v7, float out[8]) {
  // Each 128-bit lane of p01 now holds one vector's four pair sums: the low lane for v0 and the
  // high lane for v1. p23, p45 and p67 are laid out the same way.
  const __m256 p01 = halves(v0, v1), p23 = halves(v2, v3), p45 = halves(v4, v5), p67 = halves(v6, v7);
  // (w0+w4)+(w2+w6) and (w1+w5)+(w3+w7), side by side per vector.
  const __m256 t0 = _mm256_add_ps(_mm256_shuffle_ps(p01, p23, 0x44), _mm256_shuffle_ps(p01, p23, 0xEE));
  // Control 0x44 picks elements 0,1 and 0xEE picks elements 2,3 of each source, per 128-bit lane.
  // t0's low lane is therefore [v0 A, v0 B, v2 A, v2 B], where A = (w0+w4)+(w2+w6) and B =
  // (w1+w5)+(w3+w7).
  const __m256 t1 = _mm256_add_ps(_mm256_shuffle_ps(p45, p67, 0x44), _mm256_shuffle_ps(p45, p67, 0xEE));
  // Their sums: [v0, v2, v4, v6 | v1, v3, v5, v7].
  const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(t0, t1, 0x88), _mm256_shuffle_ps(t0, t1, 0xDD));
  // Control 0x88 gathers the A sums and 0xDD gathers the B sums, so each lane of r is A + B for
  // one vector. The order comes out as v0,v2,v4,v6 in the low half and v1,v3,v5,v7 in the high
  // half.
  float lanes[8];
  _mm256_storeu_ps(lanes, r);
  // Undoes the half-split order. For i = 1, out[2] = lanes[1] (v2) and out[3] = lanes[5] (v3).
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = lanes[i];
    out[2 * i + 1] = lanes[4 + i];
  }
}

}  // namespace

// Lane k adds a[i+k]*b[i+k] for i = 0, 8, 16, …, in the same order as the portable w[k]. The
// product is rounded separately because there is no FMA here.
MORVID_AVX float dot_avx(const float* a, const float* b, size_t n) {
  __m256 w = _mm256_setzero_ps();
  // m is the largest multiple of 8 not above n. For n = 19, m = 16, giving two vector steps and a
  // tail of j = 16..18. For n < 8 the loop is skipped and the reduction of zeros is 0.
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    w = _mm256_add_ps(w, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  // The lanes are reduced before the tail is added, as in the portable kernel. Adding the tail
  // into the lanes first would change the rounding.
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) r = r + a[j] * b[j];
  return r;
}

// The difference is formed and rounded before it is squared, in the same order as
// sum_sq_diff_portable.
MORVID_AVX float sum_sq_diff_avx(const float* a, const float* b, size_t n) {
  __m256 w = _mm256_setzero_ps();
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    w = _mm256_add_ps(w, _mm256_mul_ps(d, d));
  }
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) {
    const float d = a[j] - b[j];
    r = r + d * d;
  }
  return r;
}

// q is loaded once per step and shared by the four rows. Each accumulator sees exactly the
// sequence dot_avx would, so out[r] equals dot_avx(q, rows[r]). Every row must hold at least n
// floats.
MORVID_AVX void dot_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]) {
  __m256 w0 = _mm256_setzero_ps(), w1 = w0, w2 = w0, w3 = w0;
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
    w0 = _mm256_add_ps(w0, _mm256_mul_ps(x, _mm256_loadu_ps(rows[0] + i)));
    w1 = _mm256_add_ps(w1, _mm256_mul_ps(x, _mm256_loadu_ps(rows[1] + i)));
    w2 = _mm256_add_ps(w2, _mm256_mul_ps(x, _mm256_loadu_ps(rows[2] + i)));
    w3 = _mm256_add_ps(w3, _mm256_mul_ps(x, _mm256_loadu_ps(rows[3] + i)));
  }
  const __m256 w[4] = {w0, w1, w2, w3};
  // Each row is reduced and then given its own tail in index order, in the same pattern as the
  // single-row kernel.
  for (int r = 0; r < 4; ++r) {
    float s = reduce_lanes(w[r]);
    for (size_t j = m; j < n; ++j) s = s + q[j] * rows[r][j];
    out[r] = s;
  }
}

// Same scheme as dot_x4_avx: one load of q and four independent accumulators, each matching
// sum_sq_diff_avx of its row.
MORVID_AVX void sum_sq_diff_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]) {
  __m256 w0 = _mm256_setzero_ps(), w1 = w0, w2 = w0, w3 = w0;
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
    const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(rows[0] + i));
    const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(rows[1] + i));
    const __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(rows[2] + i));
    const __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(rows[3] + i));
    w0 = _mm256_add_ps(w0, _mm256_mul_ps(d0, d0));
    w1 = _mm256_add_ps(w1, _mm256_mul_ps(d1, d1));
    w2 = _mm256_add_ps(w2, _mm256_mul_ps(d2, d2));
    w3 = _mm256_add_ps(w3, _mm256_mul_ps(d3, d3));
  }
  const __m256 w[4] = {w0, w1, w2, w3};
  for (int r = 0; r < 4; ++r) {
    float s = reduce_lanes(w[r]);
    for (size_t j = m; j < n; ++j) {
      const float d = q[j] - rows[r][j];
      s = s + d * d;
    }
    out[r] = s;
  }
}

// Also allows FMA instructions. reduce_lanes, compiled for AVX alone, can be called from these
// functions because their target is a superset.
#define MORVID_AVX_FMA __attribute__((target("avx,fma")))

// _mm256_fmadd_ps rounds once per lane, as std::fma does in fused_dot_portable. The tail also uses
// std::fma, so every term matches; only the lane reduction uses plain adds.
MORVID_AVX_FMA float fused_dot_fma(const float* a, const float* b, size_t n) {
  __m256 w = _mm256_setzero_ps();
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) w = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), w);
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) r = std::fma(a[j], b[j], r);
  return r;
}

MORVID_AVX_FMA void fused_dot_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4]) {
  __m256 w0 = _mm256_setzero_ps(), w1 = w0, w2 = w0, w3 = w0;
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
    w0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows[0] + i), w0);
    w1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows[1] + i), w1);
    w2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows[2] + i), w2);
    w3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows[3] + i), w3);
  }
  const __m256 w[4] = {w0, w1, w2, w3};
  for (int r = 0; r < 4; ++r) {
    // The tail is fused as well. A plain multiply and add here would make the result differ from
    // the portable form.
    float d = reduce_lanes(w[r]);
    for (size_t j = m; j < n; ++j) d = std::fma(q[j], rows[r][j], d);
    dots[r] = d;
  }
}

// Each row chunk is loaded once and feeds both its dot accumulator and its own square accumulator.
// This is the one-pass saving over two fused_dot_x4 calls.
MORVID_AVX_FMA void fused_dot_squares_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4],
                                             float squares[4]) {
  __m256 w0 = _mm256_setzero_ps(), w1 = w0, w2 = w0, w3 = w0;
  __m256 s0 = w0, s1 = w0, s2 = w0, s3 = w0;
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    const __m256 x = _mm256_loadu_ps(q + i);
    const __m256 r0 = _mm256_loadu_ps(rows[0] + i);
    const __m256 r1 = _mm256_loadu_ps(rows[1] + i);
    const __m256 r2 = _mm256_loadu_ps(rows[2] + i);
    const __m256 r3 = _mm256_loadu_ps(rows[3] + i);
    w0 = _mm256_fmadd_ps(x, r0, w0);
    w1 = _mm256_fmadd_ps(x, r1, w1);
    w2 = _mm256_fmadd_ps(x, r2, w2);
    w3 = _mm256_fmadd_ps(x, r3, w3);
    // fma(r, r, s) per lane is what fused_dot_portable(rows[r], rows[r]) computes, so squares[r]
    // matches the portable form.
    s0 = _mm256_fmadd_ps(r0, r0, s0);
    s1 = _mm256_fmadd_ps(r1, r1, s1);
    s2 = _mm256_fmadd_ps(r2, r2, s2);
    s3 = _mm256_fmadd_ps(r3, r3, s3);
  }
  float sums[8];
  // The dots are passed first, so sums[r] is row r's dot and sums[4 + r] is its square.
  reduce_lanes_x8(w0, w1, w2, w3, s0, s1, s2, s3, sums);
  for (int r = 0; r < 4; ++r) {
    float d = sums[r];
    float sq = sums[4 + r];
    for (size_t j = m; j < n; ++j) {
      d = std::fma(q[j], rows[r][j], d);
      sq = std::fma(rows[r][j], rows[r][j], sq);
    }
    dots[r] = d;
    squares[r] = sq;
  }
}

// Each element is multiplied once on its own, with no sums involved, so the result matches
// scale_portable element for element.
MORVID_AVX void scale_avx(float* v, size_t n, float factor) {
  const __m256 f = _mm256_set1_ps(factor);
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), f));
  for (size_t j = m; j < n; ++j) v[j] = v[j] * factor;
}

}  // namespace morvid::kernels

#else

namespace morvid::kernels {

// No AVX off x86: the dispatcher never picks these.
float dot_avx(const float* a, const float* b, size_t n) { return dot_portable(a, b, n); }
float sum_sq_diff_avx(const float* a, const float* b, size_t n) { return sum_sq_diff_portable(a, b, n); }
void scale_avx(float* v, size_t n, float factor) { scale_portable(v, n, factor); }
void dot_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]) { dot_x4_portable(q, rows, n, out); }
void sum_sq_diff_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]) {
  sum_sq_diff_x4_portable(q, rows, n, out);
}
// The fused forms fall back to the std::fma-based portable kernels.
float fused_dot_fma(const float* a, const float* b, size_t n) { return fused_dot_portable(a, b, n); }
void fused_dot_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4]) {
  fused_dot_x4_portable(q, rows, n, dots);
}
void fused_dot_squares_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4], float squares[4]) {
  fused_dot_squares_x4_portable(q, rows, n, dots, squares);
}

}  // namespace morvid::kernels

#endif
