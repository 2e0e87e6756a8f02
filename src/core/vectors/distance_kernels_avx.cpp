// AVX (not AVX2, not FMA) kernels, compiled per function for the AVX target so
// that the rest of the build stays baseline x86-64. Multiply and add stay
// separate instructions: no contraction, so each lane matches the portable
// kernel exactly.
#include "core/vectors/distance_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define MORVID_AVX __attribute__((target("avx")))

namespace morvid::kernels {
namespace {

// ((w0+w4)+(w2+w6)) + ((w1+w5)+(w3+w7)), the same order as the portable kernel.
MORVID_AVX inline float reduce_lanes(__m256 w) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1));  // w0+w4 .. w3+w7
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (w0+w4)+(w2+w6), (w1+w5)+(w3+w7)
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

}  // namespace

MORVID_AVX float dot_avx(const float* a, const float* b, size_t n) {
  __m256 w = _mm256_setzero_ps();
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    w = _mm256_add_ps(w, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) r = r + a[j] * b[j];
  return r;
}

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
  for (int r = 0; r < 4; ++r) {
    float s = reduce_lanes(w[r]);
    for (size_t j = m; j < n; ++j) s = s + q[j] * rows[r][j];
    out[r] = s;
  }
}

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

}  // namespace morvid::kernels

#endif
