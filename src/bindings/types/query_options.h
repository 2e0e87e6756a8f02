// Per-call option classes of paging, streaming, import and export. Each
// setting is unset or a value; the consuming method applies its defaults and
// judges the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/instance.h"

namespace morvid::py {

struct PaginationOptions {
  std::optional<int64_t> limit;
  std::optional<std::string> cursor;
};
MORVID_PY_CLASS(PaginationOptions);

struct StreamOptions {
  std::optional<int64_t> batch_size;
};
MORVID_PY_CLASS(StreamOptions);

struct ImportOptions {
  std::optional<bool> skip_existing;
  std::optional<int64_t> batch_size;
};
MORVID_PY_CLASS(ImportOptions);

struct ExportOptions {
  std::optional<bool> include_nodes;
  std::optional<bool> include_edges;
  std::optional<bool> include_schema;
  std::optional<bool> pretty;
};
MORVID_PY_CLASS(ExportOptions);

}  // namespace morvid::py
