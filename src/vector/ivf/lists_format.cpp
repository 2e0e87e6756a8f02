#include "vector/ivf/lists_format.h"

#include <utility>
#include <vector>

#include "util/binary.h"

namespace morvid {

std::expected<void, VectorFormatError> check_format_count(const char* field, uint64_t count, uint64_t max_count) {
  if (count <= max_count) return {};
  return std::unexpected(VectorFormatError::invalid_field(
      field, std::to_string(count) + " exceeds the format's limit of " + std::to_string(max_count)));
}

std::expected<void, VectorFormatError> read_inverted_lists(VectorFormatReader& r, const std::string& name,
                                                           InvertedLists& out) {
  if (!r.has(4)) return std::unexpected(r.underflow(name + " inverted list count", 4));
  const uint32_t lists = r.u32();
  for (uint32_t n = 0; n < lists; ++n) {
    auto field = [&](const char* part) { return name + " inverted list " + std::to_string(n) + part; };
    if (!r.has(8)) return std::unexpected(r.underflow(field(" header"), 8));
    const uint32_t cluster = r.u32();
    const uint64_t count = r.u32();
    if (!r.has(8 * count)) return std::unexpected(r.underflow(field(" data"), 8 * count));
    std::vector<uint64_t> ids(count);
    for (uint64_t& id : ids) id = r.u64();
    out[cluster] = std::move(ids);
  }
  return {};
}

}  // namespace morvid
