// The two implementations of the summing kernels behind distance.h. Both form
// the same eight lane sums and reduce them in the same order (see
// distance.h), so they return bit-identical results for the same input.
#pragma once

#include <cstddef>

namespace morvid::kernels {

float dot_portable(const float* a, const float* b, size_t n);
float sum_sq_diff_portable(const float* a, const float* b, size_t n);
void scale_portable(float* v, size_t n, float factor);

// Callable only when cpu_has_avx() is true.
float dot_avx(const float* a, const float* b, size_t n);
float sum_sq_diff_avx(const float* a, const float* b, size_t n);
void scale_avx(float* v, size_t n, float factor);

}  // namespace morvid::kernels
