// Integer arithmetic of sizes and counts.
#pragma once

#include <cstdint>

namespace morvid {

// a / b rounded up; b must not be 0. Never overflows, unlike (a + b - 1) / b.
constexpr uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace morvid
