// The check a vector must pass before a vector store keeps it.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <span>

#include "core/vectors/store_error.h"

namespace morvid {

// Refuses, as InvalidVector: the first NaN ("Vector contains NaN") or infinity
// ("Vector contains Infinity") in element order, then a vector whose elements
// all equal zero, -0.0 and the empty vector included ("Vector is all zeros").
std::expected<void, VectorStoreError> validate_vector(std::span<const float> v);

// The first refusal of validate_vector that concerns single elements:
// "Vector contains NaN" or "Vector contains Infinity", in element order;
// nothing for a vector of finite values. The indexes refuse such vectors
// with these texts as well (zeros are theirs to accept).
std::optional<std::string_view> non_finite_refusal(std::span<const float> v);

}  // namespace morvid
