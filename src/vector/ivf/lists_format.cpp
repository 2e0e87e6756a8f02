/*
 * Checks a count against a format's limit and reads the inverted lists of the IVF byte forms in
 * two passes. The first pass parses every record into memory and notes, per cluster, the last
 * record that names it. The second pass walks the records in byte order, keeps only those noted
 * ones, and registers each id in `listed`, so an id already registered by an earlier kept record
 * is dropped from this list.
 */
#include "vector/ivf/lists_format.h"

#include <absl/container/flat_hash_map.h>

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
                                                           InvertedLists& out, ListedClusters& listed) {
  if (!r.has(4)) return std::unexpected(r.underflow(name + " inverted list count", 4));
  const uint32_t count = r.u32();
  struct Record {
    uint32_t cluster;
    std::vector<uint64_t> ids;
  };
  std::vector<Record> records;
  absl::flat_hash_map<uint32_t, size_t> last_record;  // cluster -> the record that stands for it
  for (uint32_t n = 0; n < count; ++n) {
    auto field = [&](const char* part) { return name + " inverted list " + std::to_string(n) + part; };
    if (!r.has(8)) return std::unexpected(r.underflow(field(" header"), 8));
    const uint32_t cluster = r.u32();
    const uint64_t ids = r.u32();
    // The id count is widened to 64 bits, so 8 * ids cannot wrap: it is at most 8 x (2^32 - 1).
    if (!r.has(8 * ids)) return std::unexpected(r.underflow(field(" data"), 8 * ids));
    Record& record = records.emplace_back(Record{cluster, std::vector<uint64_t>(ids)});
    for (uint64_t& id : record.ids) id = r.u64();
    // A later record for the same cluster overwrites the position, so only the last record of a
    // cluster survives the second pass.
    last_record[cluster] = records.size() - 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    Record& record = records[i];
    if (last_record[record.cluster] != i) continue;
    // emplace refuses an id that is listed already, and erase_if then drops it. An id in kept
    // records for clusters 3 and then 7 stays in cluster 3 only.
    std::erase_if(record.ids, [&](uint64_t id) { return !listed.emplace(id, record.cluster); });
    out[record.cluster] = std::move(record.ids);
  }
  return {};
}

}  // namespace morvid
