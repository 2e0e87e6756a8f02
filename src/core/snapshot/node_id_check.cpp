#include "core/snapshot/node_id_check.h"

namespace morvid {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

std::optional<std::string> node_ids_problem(const SnapshotReader& reader) {
  const uint64_t n = reader.node_count();
  const uint64_t max_id = reader.max_node_id();
  const std::optional<ByteSpan> ids = reader.section_view(section::kNodeIds);
  const uint64_t held = ids ? ids->size() / 8 : 0;
  if (n > 0 && !ids) return "Snapshot node ids (section 0) do not decode";
  // A search of the ids would find a node in a slot past the node count,
  // which no walk visits.
  if (held != n) return "Snapshot node ids hold " + dec(held) + " entries for its " + dec(n) + " nodes";
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t id = load_le<uint64_t>(ids->data() + 8 * p);
    if (p > 0) {
      const uint64_t before = load_le<uint64_t>(ids->data() + 8 * (p - 1));
      if (id <= before) {
        return "Snapshot node ids are not ascending: slot " + dec(p) + " holds id " + dec(id) + " after id " +
               dec(before);
      }
    }
    if (id > max_id) {
      return "Snapshot node id " + dec(id) + " (slot " + dec(p) + ") lies beyond the max node id " + dec(max_id);
    }
  }
  // Searched ids need no map: they are ascending, so a search finds each.
  if (reader.searches_node_ids()) return std::nullopt;
  const std::optional<ByteSpan> map = reader.section_view(section::kNodeIdMap);
  if (!map) return "Snapshot node-id map (section 1) is missing or does not decode";
  // Every entry naming a slot must name its own id's; as the ids are
  // distinct, n such entries name every slot once.
  const uint64_t entries = std::min(map->size() / 4, max_id + 1);
  uint64_t named = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const int32_t slot = load_le<int32_t>(map->data() + 4 * i);
    if (slot < 0) continue;
    const auto at = static_cast<uint64_t>(slot);
    if (at >= n) {
      return "Snapshot node-id map names slot " + dec(at) + " for id " + dec(i) + ", past its " + dec(n) + " slots";
    }
    const uint64_t id = load_le<uint64_t>(ids->data() + 8 * at);
    if (id != i) {
      return "Snapshot node-id map names slot " + dec(at) + " for id " + dec(i) + ", which holds id " + dec(id);
    }
    ++named;
  }
  if (named == n) return std::nullopt;
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t id = load_le<uint64_t>(ids->data() + 8 * p);
    const int32_t slot = id < entries ? load_le<int32_t>(map->data() + 4 * id) : -1;
    if (slot < 0 || static_cast<uint64_t>(slot) != p) {
      return "Snapshot node-id map has no entry for id " + dec(id) + " (slot " + dec(p) + ")";
    }
  }
  return std::nullopt;  // unreachable: fewer entries than slots leave a slot unnamed
}

}  // namespace morvid
