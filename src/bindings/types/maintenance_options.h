// The option classes of the maintenance operations: VacuumOptions (built,
// read and changed, but taken by no operation) and SingleFileOptimizeOptions
// (the argument of Database.optimize).
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/instance.h"
#include "bindings/types/compression_options.h"

namespace morvid::py {

struct VacuumOptions {
  std::optional<bool> shrink_wal;
  std::optional<uint64_t> min_wal_size;
};
MORVID_PY_CLASS(VacuumOptions);

struct SingleFileOptimizeOptions {
  std::optional<CompressionOptions> compression;
};
MORVID_PY_CLASS(SingleFileOptimizeOptions);

}  // namespace morvid::py
