#include "core/vectors/distance.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/vectors/distance_kernels.h"
#include "platform/cpu_features.h"
#include "util/ascii.h"

namespace morvid {
namespace {

std::atomic<bool> force_portable{false};

inline bool use_avx() { return cpu_has_avx() && !force_portable.load(std::memory_order_relaxed); }

inline float sum_products(const float* a, const float* b, size_t n) {
  return use_avx() ? kernels::dot_avx(a, b, n) : kernels::dot_portable(a, b, n);
}

inline float sum_squared_differences(const float* a, const float* b, size_t n) {
  return use_avx() ? kernels::sum_sq_diff_avx(a, b, n) : kernels::sum_sq_diff_portable(a, b, n);
}

}  // namespace

std::optional<DistanceMetric> distance_metric_from_code(uint8_t code) {
  switch (code) {
    case 0: return DistanceMetric::Cosine;
    case 1: return DistanceMetric::Euclidean;
    case 2: return DistanceMetric::DotProduct;
    default: return std::nullopt;
  }
}

std::string_view distance_metric_name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::DotProduct: return "DotProduct";
  }
  return "Cosine";
}

DistanceMetric parse_distance_metric(std::string_view name) {
  if (equals_ascii_nocase(name, "euclidean") || equals_ascii_nocase(name, "l2")) return DistanceMetric::Euclidean;
  if (equals_ascii_nocase(name, "dot") || equals_ascii_nocase(name, "dotproduct") ||
      equals_ascii_nocase(name, "dot_product")) {
    return DistanceMetric::DotProduct;
  }
  return DistanceMetric::Cosine;
}

float dot_product(const float* a, const float* b, size_t n) { return sum_products(a, b, n); }

float cosine_distance(const float* a, const float* b, size_t n) { return 1.0f - sum_products(a, b, n); }

float euclidean_distance(const float* a, const float* b, size_t n) {
  return std::sqrt(sum_squared_differences(a, b, n));
}

float dot_distance(const float* a, const float* b, size_t n) { return -sum_products(a, b, n); }

DistanceFn distance_function(DistanceMetric metric) {
  static constexpr DistanceFn table[3] = {cosine_distance, euclidean_distance, dot_distance};
  const auto code = static_cast<uint8_t>(metric);
  return code < 3 ? table[code] : cosine_distance;
}

std::optional<float> vector_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  return distance_function(metric)(a.data(), b.data(), a.size());
}

void distances_to_query(DistanceMetric metric, const float* query, const float* const* rows, size_t count, size_t n,
                        float* out) {
  const bool avx = use_avx();
  const bool squares = metric == DistanceMetric::Euclidean;
  auto four = squares ? (avx ? kernels::sum_sq_diff_x4_avx : kernels::sum_sq_diff_x4_portable)
                      : (avx ? kernels::dot_x4_avx : kernels::dot_x4_portable);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) four(query, rows + i, n, out + i);
  for (; i < count; ++i) {
    out[i] = squares ? (avx ? kernels::sum_sq_diff_avx(query, rows[i], n) : kernels::sum_sq_diff_portable(query, rows[i], n))
                     : (avx ? kernels::dot_avx(query, rows[i], n) : kernels::dot_portable(query, rows[i], n));
  }
  // The sums become distances exactly as the single-pair functions form them.
  for (size_t j = 0; j < count; ++j) {
    switch (metric) {
      case DistanceMetric::Cosine: out[j] = 1.0f - out[j]; break;
      case DistanceMetric::Euclidean: out[j] = std::sqrt(out[j]); break;
      case DistanceMetric::DotProduct: out[j] = -out[j]; break;
    }
  }
}

namespace {

// The squares of a vector with elements beyond about 1.8e19 overflow 32-bit
// floats, and scaling by 1 / infinity would leave zeros: such a vector is
// scaled by its norm taken in double precision, where every finite vector's
// fits.
void normalize_wide(std::span<float> v) {
  double squares = 0.0;
  for (float x : v) squares += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(squares);
  if (!std::isfinite(norm)) return;
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
}

}  // namespace

void normalize_vector(std::span<float> v) {
  const float norm = std::sqrt(sum_products(v.data(), v.data(), v.size()));
  if (std::isinf(norm)) return normalize_wide(v);
  if (!(norm > 1e-10f)) return;
  // A vector of unit length to within the rounding of its own sum is left
  // as it is: normalizing a stored (already normalized) vector again, as a
  // copy into another store does, must give back the same floats.
  const float unit_slack = static_cast<float>(v.size() + 2) * std::numeric_limits<float>::epsilon();
  if (std::fabs(norm - 1.0f) <= unit_slack) return;
  const float factor = 1.0f / norm;
  if (use_avx()) {
    kernels::scale_avx(v.data(), v.size(), factor);
  } else {
    kernels::scale_portable(v.data(), v.size(), factor);
  }
}

float similarity_from_distance(DistanceMetric metric, float distance) {
  switch (metric) {
    case DistanceMetric::Cosine: return 1.0f - distance;
    case DistanceMetric::Euclidean: return 1.0f / (1.0f + distance);
    case DistanceMetric::DotProduct: return -distance;
  }
  return 1.0f - distance;
}

VectorKernel active_vector_kernel() { return use_avx() ? VectorKernel::Avx : VectorKernel::Portable; }

void force_portable_vector_kernel(bool force) { force_portable.store(force, std::memory_order_relaxed); }

}  // namespace morvid
