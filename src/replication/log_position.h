// A position of a primary's replication log: epoch first, then log index.
#pragma once

#include <compare>
#include <cstdint>

namespace morvid {

struct LogPosition {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  friend auto operator<=>(const LogPosition&, const LogPosition&) = default;
};

}  // namespace morvid
