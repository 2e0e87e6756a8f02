// Results of the JSON import and the JSON / JSON Lines exports.
#pragma once

#include <cstdint>

#include "bindings/instance.h"

namespace morvid::py {

struct ImportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t skipped = 0;
};
MORVID_PY_CLASS(ImportResult);

struct ExportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
};
MORVID_PY_CLASS(ExportResult);

}  // namespace morvid::py
