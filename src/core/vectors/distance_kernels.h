// The two implementations of the summing kernels behind distance.h. Both form
// the same eight lane sums and reduce them in the same order (see
// distance.h), so they return bit-identical results for the same input.
#pragma once

#include <cstddef>

namespace morvid::kernels {

float dot_portable(const float* a, const float* b, size_t n);
float sum_sq_diff_portable(const float* a, const float* b, size_t n);
void scale_portable(float* v, size_t n, float factor);

// Four rows against one query at once: out[r] is bit-identical to the
// single-row kernel of (q, rows[r]). Four independent sums keep the adder busy
// on long scans.
void dot_x4_portable(const float* q, const float* const rows[4], size_t n, float out[4]);
void sum_sq_diff_x4_portable(const float* q, const float* const rows[4], size_t n, float out[4]);
// The sums of cosine: products and squares in the lane scheme of the dot
// kernels, each term added with one fused multiply-add (std::fma here), so
// that the products and the squares of a row cost what the products alone
// cost unfused.
float fused_dot_portable(const float* a, const float* b, size_t n);
// fused_dot of q with each of four rows.
void fused_dot_x4_portable(const float* q, const float* const rows[4], size_t n, float dots[4]);
// fused_dot of q with each row and of each row with itself, in one pass.
void fused_dot_squares_x4_portable(const float* q, const float* const rows[4], size_t n, float dots[4],
                                   float squares[4]);

// Callable only when cpu_has_avx() is true.
void dot_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]);
void sum_sq_diff_x4_avx(const float* q, const float* const rows[4], size_t n, float out[4]);
// Callable only when cpu_has_avx() and the processor has FMA; bit-identical
// to their portable forms.
float fused_dot_fma(const float* a, const float* b, size_t n);
void fused_dot_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4]);
void fused_dot_squares_x4_fma(const float* q, const float* const rows[4], size_t n, float dots[4], float squares[4]);
float dot_avx(const float* a, const float* b, size_t n);
float sum_sq_diff_avx(const float* a, const float* b, size_t n);
void scale_avx(float* v, size_t n, float factor);

}  // namespace morvid::kernels
