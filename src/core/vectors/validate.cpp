#include "core/vectors/validate.h"

#include <bit>
#include <cstdint>

namespace morvid {

std::expected<void, VectorStoreError> validate_vector(std::span<const float> v) {
  bool all_zero = true;
  for (float x : v) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if ((bits & 0x7F800000u) == 0x7F800000u) {
      // Exponent all ones: a NaN when the mantissa is non-zero, else an infinity.
      return std::unexpected(VectorStoreError::invalid_vector((bits & 0x007FFFFFu) ? kVectorContainsNaN
                                                                                 : kVectorContainsInfinity));
    }
    if ((bits & 0x7FFFFFFFu) != 0) all_zero = false;
  }
  if (all_zero) return std::unexpected(VectorStoreError::invalid_vector(kVectorAllZeros));
  return {};
}

}  // namespace morvid
