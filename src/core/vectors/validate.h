// The check a vector must pass before a vector store keeps it.
#pragma once

#include <expected>
#include <span>

#include "core/vectors/store_error.h"

namespace morvid {

// Refuses, as InvalidVector: the first NaN ("Vector contains NaN") or infinity
// ("Vector contains Infinity") in element order, then a vector whose elements
// all equal zero, -0.0 and the empty vector included ("Vector is all zeros").
std::expected<void, VectorStoreError> validate_vector(std::span<const float> v);

}  // namespace morvid
