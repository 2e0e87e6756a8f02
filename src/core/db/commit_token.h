// What a primary's commit hands back: where the transaction stands in the
// replication log.
#pragma once

#include <cstdint>

namespace morvid {

struct CommitToken {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  bool operator==(const CommitToken&) const = default;
};

}  // namespace morvid
