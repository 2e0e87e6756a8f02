// AVX (not AVX2, not FMA) kernels, compiled per function for the AVX target so
// that the rest of the build stays baseline x86-64. Multiply and add stay
// separate instructions: no contraction, so each lane matches the portable
// kernel exactly.
#include "vector/distance_kernels.h"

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

}  // namespace morvid::kernels

#endif
