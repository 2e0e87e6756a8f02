/*
 * Checks float vectors by their bit patterns. Any element whose exponent is all ones is refused
 * first; after that, a vector with no nonzero magnitude is refused.
 */
#include "core/vectors/validate.h"

#include <bit>
#include <cstdint>

namespace morvid {

std::optional<std::string_view> non_finite_refusal(std::span<const float> v) {
  for (float x : v) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    // Exponent all ones: a NaN when the mantissa is non-zero, else an infinity.
    if ((bits & 0x7F800000u) == 0x7F800000u) return (bits & 0x007FFFFFu) ? kVectorContainsNaN : kVectorContainsInfinity;
  }
  return std::nullopt;
}

std::expected<void, VectorStoreError> validate_vector(std::span<const float> v) {
  if (std::optional<std::string_view> refusal = non_finite_refusal(v)) {
    return std::unexpected(VectorStoreError::invalid_vector(*refusal));
  }
  for (float x : v) {
    // Masking off the sign bit makes −0.0 count as zero. Any other set bit, including a subnormal
    // value, accepts the vector. An empty vector never enters the loop, so it falls through to the
    // all-zeros refusal.
    if ((std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu) != 0) return {};
  }
  return std::unexpected(VectorStoreError::invalid_vector(kVectorAllZeros));
}

}  // namespace morvid
