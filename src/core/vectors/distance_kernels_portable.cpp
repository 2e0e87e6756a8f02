/*
 * Plain C++ forms of the distance sums. Each kernel keeps eight lane sums over the leading
 * multiple of eight elements, reduces them in one fixed tree, and then adds the remaining elements
 * one by one. The x4 forms loop over the single-row kernel, so each out[r] is exactly that row's
 * single result. The fused forms differ only in rounding each term once through std::fma.
 */
#include "core/vectors/distance_kernels.h"

#include <cmath>

namespace morvid::kernels {
namespace {

// The lane reduction every kernel uses; see distance.h.
inline float reduce_lanes(const float w[8]) {
  // Lane k is paired with lane k + 4 first, the pairing the AVX kernels get by adding their two
  // 128-bit halves. Regrouping would change the rounding.
  return ((w[0] + w[4]) + (w[2] + w[6])) + ((w[1] + w[5]) + (w[3] + w[7]));
}

}  // namespace

float dot_portable(const float* a, const float* b, size_t n) {
  // w[k] collects the terms whose index leaves remainder k when divided by 8, within [0, m).
  float w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    for (size_t k = 0; k < 8; ++k) w[k] = w[k] + a[i + k] * b[i + k];
  }
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) r = r + a[j] * b[j];
  return r;
}

float sum_sq_diff_portable(const float* a, const float* b, size_t n) {
  float w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    for (size_t k = 0; k < 8; ++k) {
      const float d = a[i + k] - b[i + k];
      w[k] = w[k] + d * d;
    }
  }
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) {
    const float d = a[j] - b[j];
    r = r + d * d;
  }
  return r;
}

void dot_x4_portable(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = dot_portable(q, rows[r], n);
}

void sum_sq_diff_x4_portable(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = sum_sq_diff_portable(q, rows[r], n);
}

float fused_dot_portable(const float* a, const float* b, size_t n) {
  float w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t m = n - n % 8;
  for (size_t i = 0; i < m; i += 8) {
    // std::fma rounds a*b+w once, unlike the separate multiply and add in dot_portable, so the two
    // kernels may differ in their last bits.
    for (size_t k = 0; k < 8; ++k) w[k] = std::fma(a[i + k], b[i + k], w[k]);
  }
  float r = reduce_lanes(w);
  for (size_t j = m; j < n; ++j) r = std::fma(a[j], b[j], r);
  return r;
}

void fused_dot_x4_portable(const float* q, const float* const rows[4], size_t n, float dots[4]) {
  for (int r = 0; r < 4; ++r) dots[r] = fused_dot_portable(q, rows[r], n);
}

void fused_dot_squares_x4_portable(const float* q, const float* const rows[4], size_t n, float dots[4],
                                   float squares[4]) {
  for (int r = 0; r < 4; ++r) {
    dots[r] = fused_dot_portable(q, rows[r], n);
    // The square sum is the fused dot of the row with itself.
    squares[r] = fused_dot_portable(rows[r], rows[r], n);
  }
}

void scale_portable(float* v, size_t n, float factor) {
  // Elementwise with no lanes: each value is rounded once, whatever n is.
  for (size_t i = 0; i < n; ++i) v[i] = v[i] * factor;
}

}  // namespace morvid::kernels
