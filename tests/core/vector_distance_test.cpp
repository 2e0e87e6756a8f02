/*
 * Checks the vector distance kernels: metric name parsing, exact values, cosine over extreme
 * magnitudes, bit-identical results between the portable and AVX kernels, batched against
 * single-pair distances, normalization, validation and similarity. `force_portable_vector_kernel`
 * is global state. Each test that sets it puts it back to false before it ends, so later tests run
 * on the default kernel.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/vectors/distance.h"
#include "core/vectors/validate.h"
#include "platform/cpu_features.h"

namespace morvid {
namespace {

// Comparing bit patterns requires identical rounding and tells -0.0 from 0.0, which compare equal
// as floats.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Runs f once with the portable kernel forced and once with the default one.
template <typename F>
auto with_portable(F f) {
  // The switch is reset to false, not to its earlier value, so calling this while the portable
  // kernel is already forced leaves the default kernel active.
  force_portable_vector_kernel(true);
  auto r = f();
  force_portable_vector_kernel(false);
  return r;
}

TEST(VectorDistance, ParseMetricNames) {
  struct Case { const char* name; DistanceMetric want; };
  // Spellings are matched regardless of case, and "Dot_Product" and "dotproduct" both match.
  // "dot-product", the empty name and unknown names all fall back to Cosine.
  const Case cases[] = {
      {"L2", DistanceMetric::Euclidean},       {"Euclidean", DistanceMetric::Euclidean},
      {"EUCLIDEAN", DistanceMetric::Euclidean}, {"l2", DistanceMetric::Euclidean},
      {"Dot_Product", DistanceMetric::DotProduct}, {"DOT", DistanceMetric::DotProduct},
      {"dotproduct", DistanceMetric::DotProduct},  {"cosine", DistanceMetric::Cosine},
      {"", DistanceMetric::Cosine},            {"manhattan", DistanceMetric::Cosine},
      {"dot-product", DistanceMetric::Cosine}, {"\xC4\xB0l2", DistanceMetric::Cosine},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_distance_metric(c.name), c.want) << c.name;
}

TEST(VectorDistance, KnownValuesOnBothKernels) {
  const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
  for (bool portable : {true, false}) {
    force_portable_vector_kernel(portable);
    // 1*4 + 2*5 + 3*6 = 32.
    EXPECT_EQ(dot_product(a, b, 3), 32.0f);
    // The squared norms are 14 and 77, so the distance is 1 - 32 / sqrt(1078).
    EXPECT_FLOAT_EQ(cosine_distance(a, b, 3), static_cast<float>(1.0 - 32.0 / std::sqrt(14.0 * 77.0)));
    // The dot distance is the negated product.
    EXPECT_EQ(dot_distance(a, b, 3), -32.0f);
    // Each coordinate differs by 3, so the sum of squares is 27.
    EXPECT_EQ(euclidean_distance(a, b, 3), std::sqrt(27.0f));
    // Two empty vectors.
    EXPECT_EQ(dot_product(a, b, 0), 0.0f);
    // With no elements there is no direction, so the cosine counts as 0 and the distance as 1.
    EXPECT_EQ(cosine_distance(a, b, 0), 1.0f);
    EXPECT_EQ(euclidean_distance(a, b, 0), 0.0f);
    // Negating the zero product gives -0.0, and the bit comparison checks that it stays negative
    // zero.
    EXPECT_EQ(bits(dot_distance(a, b, 0)), bits(-0.0f));
  }
  force_portable_vector_kernel(false);
  // Lengths 3 and 2 differ, so no distance is returned.
  EXPECT_FALSE(vector_distance(DistanceMetric::Cosine, std::span<const float>(a, 3), std::span<const float>(b, 2)));
  EXPECT_EQ(*vector_distance(DistanceMetric::DotProduct, std::span<const float>(a, 3), std::span<const float>(b, 3)),
            -32.0f);
}

TEST(VectorDistance, CosineIsTheAngleWhateverTheLengths) {
  const float big = 1e30f, tiny = 1e-30f;
  struct Case { std::vector<float> a, b; float want; };
  const Case cases[] = {
      {{0.6f, 0.8f}, {10, 0}, 0.4f},                 // the raw product would give -5
      {{0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f},
      {{3, 4}, {-6, -8}, 2.0f},
      {{1, 2, 3}, {2, 4, 6}, 0.0f},
      {{big, big}, {1, 1}, 0.0f},                    // squares beyond single precision
      {{tiny, 0}, {0, 5}, 1.0f},                     // squares below it
      {{tiny, 0}, {3, 0}, 0.0f},
      {{0, 0}, {1, 0}, 1.0f},                        // no direction: cosine 0
  };
  for (bool portable : {true, false}) {
    force_portable_vector_kernel(portable);
    for (const Case& c : cases) {
      // Every case gives both vectors the same length.
      const float d = cosine_distance(c.a.data(), c.b.data(), c.a.size());
      // The failure message reads elements 0 and 1, and every case has at least two.
      EXPECT_NEAR(d, c.want, 1e-6) << c.a[0] << "," << c.a[1] << " / " << c.b[0] << "," << c.b[1];
      EXPECT_TRUE(d >= 0.0f && d <= 2.0f);
      // Five copies of b send the same pair through the batched path.
      const float* rows[] = {c.b.data(), c.b.data(), c.b.data(), c.b.data(), c.b.data()};
      float batch[5];
      distances_to_query(DistanceMetric::Cosine, c.a.data(), rows, 5, c.a.size(), batch);
      for (float x : batch) EXPECT_EQ(bits(x), bits(d));
      // Precomputed squares of b are given as each row's kept value, and those of a as the
      // query's. The result must still match the single-pair distance bit for bit.
      const float squares = cosine_query_squares(c.b.data(), c.b.size());
      const float kept[5] = {squares, squares, squares, squares, squares};
      cosine_distances_with_squares(c.a.data(), cosine_query_squares(c.a.data(), c.a.size()), rows, kept, 5,
                                    c.a.size(), batch);
      for (float x : batch) EXPECT_EQ(bits(x), bits(d));
    }
    // Normalised vectors keep 1 - dot, to within its rounding.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> val(-3, 3);
    for (size_t n : {2u, 7u, 128u, 1536u}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<float> a(n), b(n);
        for (size_t i = 0; i < n; ++i) a[i] = val(rng), b[i] = val(rng);
        normalize_vector(a);
        normalize_vector(b);
        // Rounding can push 1 - dot slightly below zero, while `cosine_distance` stays within [0,
        // 2], so the expected value is clamped.
        const float raw = 1.0f - dot_product(a.data(), b.data(), n);
        ASSERT_NEAR(cosine_distance(a.data(), b.data(), n), std::max(0.0f, raw), 1e-6) << n;
      }
    }
  }
  force_portable_vector_kernel(false);
}

// The lanes are reduced before the remaining elements are added, in both
// kernels: with lane 0 = 1e8, lane 4 = -1e8 and a ninth product of 1, adding the
// 1 to lane 0 first would lose it.
TEST(VectorDistance, LaneSumsReduceBeforeTheTail) {
  const float a[] = {1e8f, 0, 0, 0, -1e8f, 0, 0, 0, 1};
  const float ones[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Both kernels are checked. The default one runs second, because `with_portable` resets the
  // switch.
  EXPECT_EQ(with_portable([&] { return dot_product(a, ones, 9); }), 1.0f);
  EXPECT_EQ(dot_product(a, ones, 9), 1.0f);
}

TEST(VectorDistance, PortableAndAvxAreBitIdenticalOnRandomData) {
  if (!cpu_has_avx()) GTEST_SKIP() << "no AVX on this processor";
  // With AVX present the default kernel is AVX, and forcing switches it to the portable one.
  ASSERT_EQ(active_vector_kernel(), VectorKernel::Avx);
  ASSERT_EQ(with_portable([] { return active_vector_kernel(); }), VectorKernel::Portable);
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
  std::vector<size_t> lengths;
  // Every length from 0 to 70 covers each remainder after whole lanes. The larger lengths include
  // sizes that are not multiples of eight.
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {127u, 128u, 1000u, 4099u, 65536u}) lengths.push_back(n);
  size_t compared = 0;
  for (size_t n : lengths) {
    for (int round = 0; round < 20; ++round) {
      // Mixed magnitudes make rounding, and so the summation order, matter.
      std::vector<float> a(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        // Magnitudes range over roughly 2^-20 to 2^20.
        a[i] = unit(rng) * std::exp2(exponent(rng));
        b[i] = unit(rng) * std::exp2(exponent(rng));
      }
      for (DistanceFn fn : {distance_function(DistanceMetric::Cosine), distance_function(DistanceMetric::Euclidean),
                            distance_function(DistanceMetric::DotProduct)}) {
        const float avx = fn(a.data(), b.data(), n);
        const float portable = with_portable([&] { return fn(a.data(), b.data(), n); });
        ASSERT_EQ(bits(avx), bits(portable)) << "n=" << n;
        ++compared;
      }
      std::vector<float> na = a, pa = a;
      normalize_vector(na);
      // The lambda returns 0 because `with_portable` needs a value to hand back.
      with_portable([&] { normalize_vector(pa); return 0; });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(na[i]), bits(pa[i])) << "n=" << n << " i=" << i;
    }
  }
  // 76 lengths times 20 rounds times 3 metrics is 4560. This confirms the loops really ran.
  EXPECT_GT(compared, 4000u);
}

TEST(VectorDistance, BatchedDistancesMatchSinglePairs) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> val(-3, 3);
  for (bool portable : {true, false}) {
    force_portable_vector_kernel(portable);
    // The lengths sit around multiples of eight, including zero.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 128u}) {
      const size_t count = 11;  // not a multiple of four
      std::vector<std::vector<float>> rows(count, std::vector<float>(n));
      std::vector<const float*> ptrs;
      for (auto& r : rows) {
        for (float& x : r) x = val(rng);
        ptrs.push_back(r.data());
      }
      std::vector<float> q(n);
      for (float& x : q) x = val(rng);
      for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
        std::vector<float> out(count);
        distances_to_query(m, q.data(), ptrs.data(), count, n, out.data());
        for (size_t i = 0; i < count; ++i) {
          // Each batched result must equal the single-pair function's result bit for bit, for
          // every row including the tail rows past the last group of four.
          ASSERT_EQ(bits(out[i]), bits(distance_function(m)(q.data(), rows[i].data(), n))) << n << " " << i;
        }
      }
    }
  }
  force_portable_vector_kernel(false);
}

TEST(VectorDistance, NormalizingTwiceGivesTheFloatsOfOnce) {
  // A copy of a stored vector into another store normalizes it again.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> val(-3, 3);
  for (bool portable : {true, false}) {
    force_portable_vector_kernel(portable);
    for (size_t n : {2u, 3u, 8u, 24u, 129u, 1536u}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<float> v(n);
        for (float& x : v) x = val(rng);
        normalize_vector(v);
        std::vector<float> again = v;
        // Normalizing a normalized vector must reproduce its floats exactly.
        normalize_vector(again);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(again[i]), bits(v[i])) << "n=" << n << " i=" << i;
      }
    }
  }
  force_portable_vector_kernel(false);
}

TEST(VectorDistance, NormalizeVector) {
  for (bool portable : {true, false}) {
    force_portable_vector_kernel(portable);
    std::vector<float> v = {3, 4};
    normalize_vector(v);
    // The expected values multiply by the reciprocal of the norm, 1/5, rather than dividing by 5,
    // and must match exactly.
    EXPECT_EQ(v, (std::vector<float>{3 * (1.0f / 5), 4 * (1.0f / 5)}));
    // These are the doubles of the nearest floats to 0.6 and 0.8.
    EXPECT_EQ(static_cast<double>(v[0]), 0.6000000238418579);
    EXPECT_EQ(static_cast<double>(v[1]), 0.800000011920929);
    // Norms beyond the 32-bit range: the direction, never zeros.
    struct Wide { std::vector<float> v, want; };
    // The squares of 1e30 and 1e20 overflow single precision, and a norm of 4e38 exceeds the
    // largest float. The direction is still expected.
    for (const Wide& w : {Wide{{1e30f, 1e30f}, {0.70710677f, 0.70710677f}}, Wide{{1e20f, 1.0f}, {1.0f, 1e-20f}},
                          Wide{{-2.4e38f, 3.2e38f, 0.0f}, {-0.6f, 0.8f, 0.0f}}}) {
      std::vector<float> got = w.v;
      normalize_vector(got);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], w.want[i]) << w.v[0] << " at " << i;
      std::vector<float> again = got;
      normalize_vector(again);
      EXPECT_EQ(again, got);
    }
    // A norm of 1e-12, a zero norm, an empty vector and a NaN element all leave the vector bit for
    // bit as it was.
    for (std::vector<float> unchanged : std::vector<std::vector<float>>{
             {1e-12f, 0}, {0, 0}, {}, {std::numeric_limits<float>::quiet_NaN(), 1}}) {
      std::vector<float> copy = unchanged;
      normalize_vector(copy);
      ASSERT_EQ(copy.size(), unchanged.size());
      for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(bits(copy[i]), bits(unchanged[i]));
    }
  }
  force_portable_vector_kernel(false);
}

TEST(VectorDistance, ValidateVector) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { std::vector<float> v; const char* refusal; };
  // The first non-finite element decides between the NaN and Infinity refusals. Negative zero and
  // the empty vector count as all zeros, while a denormal counts as non-zero.
  const Case cases[] = {
      {{1, nan, inf}, "Vector contains NaN"},
      {{inf, nan}, "Vector contains Infinity"},
      {{-inf}, "Vector contains Infinity"},
      {{0, nan}, "Vector contains NaN"},
      {{0, -0.0f}, "Vector is all zeros"},
      {{}, "Vector is all zeros"},
      {{0, std::numeric_limits<float>::denorm_min()}, nullptr},
      {{-1}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = validate_vector(c.v);
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.refusal;
    EXPECT_EQ(r.error().kind, VectorStoreError::Kind::InvalidVector);
    // Each refusal is reported with the "Invalid vector: " prefix.
    EXPECT_EQ(r.error().message(), std::string("Invalid vector: ") + c.refusal);
  }
}

TEST(VectorDistance, Similarity) {
  EXPECT_EQ(similarity_from_distance(DistanceMetric::Cosine, 0), 1.0f);
  EXPECT_EQ(similarity_from_distance(DistanceMetric::Euclidean, 0), 1.0f);
  // Dot similarity is the negated distance, so a distance of 0 gives -0.0.
  EXPECT_EQ(bits(similarity_from_distance(DistanceMetric::DotProduct, 0)), bits(-0.0f));
  // Cosine similarity is 1 - d, so a distance of 3 gives -2.
  EXPECT_EQ(similarity_from_distance(DistanceMetric::Cosine, 3), -2.0f);
  // Euclidean similarity is 1 / (1 + d), so a distance of 3 gives 1/4.
  EXPECT_EQ(similarity_from_distance(DistanceMetric::Euclidean, 3), 0.25f);
  EXPECT_EQ(similarity_from_distance(DistanceMetric::DotProduct, 3), -3.0f);
}

}  // namespace
}  // namespace morvid
