#include "core/vectors/distance.h"

#include <algorithm>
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

inline bool use_fma() { return cpu_has_fma() && use_avx(); }

inline float fused_sum_products(const float* a, const float* b, size_t n) {
  return use_fma() ? kernels::fused_dot_fma(a, b, n) : kernels::fused_dot_portable(a, b, n);
}

inline float sum_products(const float* a, const float* b, size_t n) {
  return use_avx() ? kernels::dot_avx(a, b, n) : kernels::dot_portable(a, b, n);
}

inline float sum_squared_differences(const float* a, const float* b, size_t n) {
  return use_avx() ? kernels::sum_sq_diff_avx(a, b, n) : kernels::sum_sq_diff_portable(a, b, n);
}

// Unit length to within the rounding of a sum of n squares, the slack
// normalize_vector allows a vector it leaves as it is, taken on the squares:
// (1 - slack)^2 <= squares <= (1 + slack)^2.
struct UnitSquares {
  float low, high;
  explicit UnitSquares(size_t n) {
    const float slack = static_cast<float>(n + 2) * std::numeric_limits<float>::epsilon();
    low = (1.0f - slack) * (1.0f - slack);
    high = (1.0f + slack) * (1.0f + slack);
  }
  bool holds(float squares) const { return squares >= low && squares <= high; }
};

// 1 - cos, kept within [0, 2] whatever the rounding.
inline float distance_of_cosine(double cosine) {
  return static_cast<float>(1.0 - std::clamp(cosine, -1.0, 1.0));
}

// Cosine distance in double precision, for squares that over- or underflow
// single precision. A zero vector has no direction: its cosine with
// anything is taken as 0.
float wide_cosine_distance(const float* a, const float* b, size_t n) {
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  if (aa == 0.0 || bb == 0.0) return 1.0f;
  return distance_of_cosine(dot / (std::sqrt(aa) * std::sqrt(bb)));
}

// 1 - dot for two unit vectors (what the stores hold and the indexes
// normalise to), as normalised vectors have always scored.
inline float unit_cosine_distance(float dot) { return std::max(0.0f, std::min(2.0f, 1.0f - dot)); }

// The cosine distance from the sums of the products, of a's squares and of
// b's squares.
inline float cosine_from_sums(float dot, float aa, float bb, const float* a, const float* b, size_t n,
                              const UnitSquares& unit) {
  if (unit.holds(aa) && unit.holds(bb)) return unit_cosine_distance(dot);
  if (std::isnormal(aa) && std::isnormal(bb) && std::isfinite(dot)) {
    return distance_of_cosine(static_cast<double>(dot) / std::sqrt(static_cast<double>(aa) * bb));
  }
  return wide_cosine_distance(a, b, n);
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

float cosine_distance(const float* a, const float* b, size_t n) {
  return cosine_from_sums(fused_sum_products(a, b, n), fused_sum_products(a, a, n), fused_sum_products(b, b, n), a, b,
                          n, UnitSquares(n));
}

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
  const float qq = metric == DistanceMetric::Cosine ? cosine_query_squares(query, n) : 0.0f;
  distances_to_query(metric, query, qq, rows, count, n, out);
}

float cosine_query_squares(const float* query, size_t n) { return fused_sum_products(query, query, n); }

void cosine_distances_with_squares(const float* query, float qq, const float* const* rows, const float* row_squares,
                                   size_t count, size_t n, float* out) {
  const UnitSquares unit(n);
  const bool unit_query = unit.holds(qq);
  auto four = use_fma() ? kernels::fused_dot_x4_fma : kernels::fused_dot_x4_portable;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) four(query, rows + i, n, out + i);
  for (; i < count; ++i) out[i] = fused_sum_products(query, rows[i], n);
  for (size_t j = 0; j < count; ++j) {
    out[j] = unit_query && unit.holds(row_squares[j])
                 ? unit_cosine_distance(out[j])
                 : cosine_from_sums(out[j], qq, row_squares[j], query, rows[j], n, unit);
  }
}

void distances_to_query(DistanceMetric metric, const float* query, float qq, const float* const* rows, size_t count,
                        size_t n, float* out) {
  const bool avx = use_avx();
  if (metric == DistanceMetric::Cosine) {
    // Each row's squares come in the pass of its products: the rows are read
    // once, as for the other metrics.
    const UnitSquares unit(n);
    const bool unit_query = unit.holds(qq);
    auto four = use_fma() ? kernels::fused_dot_squares_x4_fma : kernels::fused_dot_squares_x4_portable;
    auto one = [&](float dot, float rr, const float* row) {
      return unit_query && unit.holds(rr) ? unit_cosine_distance(dot)
                                          : cosine_from_sums(dot, qq, rr, query, row, n, unit);
    };
    float dots[4], squares[4];
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      four(query, rows + i, n, dots, squares);
      for (size_t r = 0; r < 4; ++r) out[i + r] = one(dots[r], squares[r], rows[i + r]);
    }
    for (; i < count; ++i) {
      out[i] = one(fused_sum_products(query, rows[i], n), fused_sum_products(rows[i], rows[i], n), rows[i]);
    }
    return;
  }
  const bool squares = metric == DistanceMetric::Euclidean;
  auto four = squares ? (avx ? kernels::sum_sq_diff_x4_avx : kernels::sum_sq_diff_x4_portable)
                      : (avx ? kernels::dot_x4_avx : kernels::dot_x4_portable);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) four(query, rows + i, n, out + i);
  for (; i < count; ++i) out[i] = squares ? sum_squared_differences(query, rows[i], n) : sum_products(query, rows[i], n);
  // The sums become distances exactly as the single-pair functions form them.
  for (size_t j = 0; j < count; ++j) out[j] = squares ? std::sqrt(out[j]) : -out[j];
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
