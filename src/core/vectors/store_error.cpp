/*
 * Builds the store's error values, each setting only the fields its kind uses, and turns one into
 * its display text.
 */
#include "core/vectors/store_error.h"

namespace morvid {

VectorStoreError VectorStoreError::dimension_mismatch(uint64_t expected, uint64_t got) {
  VectorStoreError e;
  e.kind = Kind::DimensionMismatch;
  e.expected = expected;
  e.got = got;
  return e;
}

VectorStoreError VectorStoreError::invalid_vector(std::string_view text) {
  VectorStoreError e;
  e.kind = Kind::InvalidVector;
  e.text = std::string(text);
  return e;
}

VectorStoreError VectorStoreError::vector_not_found(uint64_t vector_id) {
  VectorStoreError e;
  e.kind = Kind::VectorNotFound;
  // The id goes in got, which is the field message prints for this kind.
  e.got = vector_id;
  return e;
}

VectorStoreError VectorStoreError::invariant_violation(std::string text) {
  VectorStoreError e;
  e.kind = Kind::InvariantViolation;
  e.text = std::move(text);
  return e;
}

std::string VectorStoreError::message() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return "Vector dimension mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got);
    case Kind::InvalidVector: return "Invalid vector: " + text;
    case Kind::VectorNotFound: return "Vector not found: " + std::to_string(got);
    case Kind::InvariantViolation: return "Invariant violation: " + text;
  }
  // Reached only when kind holds a value outside the four enumerators, such as one cast from a
  // stray byte; it falls back to the invariant text.
  return "Invariant violation: " + text;
}

}  // namespace morvid
