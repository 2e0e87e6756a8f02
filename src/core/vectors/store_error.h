// The error value of the vector store: why an insert was refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvid {

// The three refusal texts of vector validation.
inline constexpr std::string_view kVectorContainsNaN = "Vector contains NaN";
inline constexpr std::string_view kVectorContainsInfinity = "Vector contains Infinity";
inline constexpr std::string_view kVectorAllZeros = "Vector is all zeros";

struct VectorStoreError {
  // Variant codes, in their fixed order.
  enum class Kind : uint8_t { DimensionMismatch = 0, InvalidVector, VectorNotFound, InvariantViolation };

  static VectorStoreError dimension_mismatch(uint64_t expected, uint64_t got);
  static VectorStoreError invalid_vector(std::string_view text);
  static VectorStoreError vector_not_found(uint64_t vector_id);
  static VectorStoreError invariant_violation(std::string text);

  // "Vector dimension mismatch: expected {}, got {}", "Invalid vector: {}",
  // "Vector not found: {}" or "Invariant violation: {}".
  std::string message() const;

  Kind kind = Kind::InvariantViolation;
  uint64_t expected = 0;  // DimensionMismatch
  uint64_t got = 0;       // DimensionMismatch; the vector id of VectorNotFound
  std::string text;       // InvalidVector, InvariantViolation
};

}  // namespace morvid
