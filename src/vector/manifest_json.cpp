#include "vector/manifest_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json_fields.h"
#include "util/json_reader.h"

namespace morvid {
namespace {

// Integer members of the records are word-sized; ids and next_vector_id are
// 64-bit and bitmap words 32-bit, and the messages name them so.
bool read_usize(JsonReader& r, uint64_t& out) { return read_json_uint(r, kJsonUsize, out); }

constexpr std::array<std::string_view, 3> kMetricNames = {"Cosine", "Euclidean", "DotProduct"};
constexpr std::array<std::string_view, 2> kStateNames = {"Active", "Sealed"};

bool read_metric(JsonReader& r, DistanceMetric& out) {
  size_t i;
  if (!read_json_variant(r, kMetricNames, "enum DistanceMetric", i)) return false;
  out = static_cast<DistanceMetric>(i);
  return true;
}

bool read_state(JsonReader& r, FragmentState& out) {
  size_t i;
  if (!read_json_variant(r, kStateNames, "enum FragmentState", i)) return false;
  out = static_cast<FragmentState>(i);
  return true;
}

constexpr JsonField<VectorStoreConfig> kConfigFields[] = {
    {"dimensions", [](JsonReader& r, VectorStoreConfig& c) { return read_usize(r, c.dimensions); }},
    {"metric", [](JsonReader& r, VectorStoreConfig& c) { return read_metric(r, c.metric); }},
    {"row_group_size", [](JsonReader& r, VectorStoreConfig& c) { return read_usize(r, c.row_group_size); }},
    {"fragment_target_size",
     [](JsonReader& r, VectorStoreConfig& c) { return read_usize(r, c.fragment_target_size); }},
    {"normalize_on_insert",
     [](JsonReader& r, VectorStoreConfig& c) { return read_json_bool(r, c.normalize_on_insert); }},
};

// A row group or fragment being read, with the store's dimensions (when the
// config came first) to size the data arrays.
struct GroupTarget {
  RowGroup group;
  uint64_t dimensions = 0;
};
struct FragmentTarget {
  Fragment fragment;
  uint64_t dimensions = 0;
};

// Row groups with their data, or (Keep false) with the data checked only.
template <bool Keep>
bool read_data(JsonReader& r, GroupTarget& t) {
  t.group.data.clear();
  if constexpr (!Keep) return read_json_f32_seq(r, nullptr);
  // The claimed size is only a hint: the reader caps it by the input's size.
  const uint64_t n = t.group.count, d = t.dimensions;
  const uint64_t hint = d != 0 && n > UINT64_MAX / d ? UINT64_MAX : n * d;
  return read_json_f32_seq(r, &t.group.data, static_cast<size_t>(std::min<uint64_t>(hint, SIZE_MAX)));
}

template <bool Keep>
constexpr JsonField<GroupTarget> kRowGroupFields[] = {
    {"id", [](JsonReader& r, GroupTarget& t) { return read_usize(r, t.group.id); }},
    {"count", [](JsonReader& r, GroupTarget& t) { return read_usize(r, t.group.count); }},
    {"data", &read_data<Keep>},
};

template <bool Keep>
bool read_row_groups(JsonReader& r, FragmentTarget& t) {
  t.fragment.row_groups.clear();
  return read_json_seq(r, [&](JsonReader& e) {
    GroupTarget g;
    g.dimensions = t.dimensions;
    if (!read_json_record(e, "RowGroup", kRowGroupFields<Keep>, g)) return false;
    t.fragment.row_groups.push_back(std::move(g.group));
    return true;
  });
}

template <bool Keep>
constexpr JsonField<FragmentTarget> kFragmentFields[] = {
    {"id", [](JsonReader& r, FragmentTarget& t) { return read_usize(r, t.fragment.id); }},
    {"state", [](JsonReader& r, FragmentTarget& t) { return read_state(r, t.fragment.state); }},
    {"row_groups", &read_row_groups<Keep>},
    {"total_vectors", [](JsonReader& r, FragmentTarget& t) { return read_usize(r, t.fragment.total_vectors); }},
    {"deletion_bitmap",
     [](JsonReader& r, FragmentTarget& t) {
       t.fragment.deletion_bitmap.clear();
       return read_json_seq(r, [&](JsonReader& e) {
         uint32_t w;
         if (!read_json_u32(e, w)) return false;
         t.fragment.deletion_bitmap.push_back(w);
         return true;
       });
     }},
    {"deleted_count", [](JsonReader& r, FragmentTarget& t) { return read_usize(r, t.fragment.deleted_count); }},
};

constexpr JsonField<VectorLocation> kLocationFields[] = {
    {"fragment_id", [](JsonReader& r, VectorLocation& l) { return read_usize(r, l.fragment_id); }},
    {"local_index", [](JsonReader& r, VectorLocation& l) { return read_usize(r, l.local_index); }},
};

// Room for the entries a map claims (total_vectors), but never more than the
// input can hold: a member takes at least 6 bytes ("0":0,).
template <class Map>
void reserve_entries(JsonReader& r, Map& map, uint64_t claimed) {
  map.reserve(static_cast<size_t>(std::min<uint64_t>(claimed, r.values_left(6))));
}

// An id -> id map; a name given twice keeps the later value. Without a
// destination the map is only checked.
bool read_id_map(JsonReader& r, VectorIdMap* out, uint64_t claimed) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  if (t != JsonToken::Object) return r.fail_invalid_type("a map");
  if (out) reserve_entries(r, *out, claimed);
  return read_json_uint_key_map(r, kJsonU64, [&](uint64_t key, JsonReader& e) {
    uint64_t value;
    if (!read_json_u64(e, value)) return false;
    if (out) (*out)[key] = value;
    return true;
  });
}

// The manifest being read, and which of its large parts are wanted.
struct Target {
  VectorManifest manifest;
  bool build_node_to_vector = true;
  bool build_vectors = true;  // row-group data
  // The vector ids of node_to_vector when the map itself is not built.
  std::vector<uint64_t> node_vectors;
};

constexpr JsonField<Target> kManifestFields[] = {
    {"config",
     [](JsonReader& r, Target& t) {
       return read_json_record(r, "VectorStoreConfig", kConfigFields, t.manifest.config);
     }},
    {"fragments",
     [](JsonReader& r, Target& t) {
       t.manifest.fragments.clear();
       return read_json_seq(r, [&](JsonReader& e) {
         FragmentTarget f;
         f.dimensions = t.manifest.config.dimensions;
         const bool ok = t.build_vectors ? read_json_record(e, "Fragment", kFragmentFields<true>, f)
                                         : read_json_record(e, "Fragment", kFragmentFields<false>, f);
         if (!ok) return false;
         t.manifest.fragments.push_back(std::move(f.fragment));
         return true;
       });
     }},
    {"active_fragment_id", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.active_fragment_id); }},
    {"total_vectors", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.total_vectors); }},
    {"total_deleted", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.total_deleted); }},
    {"next_vector_id", [](JsonReader& r, Target& t) { return read_json_u64(r, t.manifest.next_vector_id); }},
    {"node_to_vector",
     [](JsonReader& r, Target& t) {
       if (t.build_node_to_vector) return read_id_map(r, &t.manifest.node_to_vector, t.manifest.total_vectors);
       VectorIdMap nodes;  // the values alone are kept
       if (!read_id_map(r, &nodes, t.manifest.total_vectors)) return false;
       t.node_vectors.clear();
       t.node_vectors.reserve(nodes.size());
       for (const auto& [node, vector] : nodes) t.node_vectors.push_back(vector);
       return true;
     }},
    {"vector_to_node",
     [](JsonReader& r, Target& t) {
       return read_id_map(r, &t.manifest.vector_to_node, t.manifest.total_vectors);
     }},
    {"vector_locations",
     [](JsonReader& r, Target& t) {
       JsonToken token;
       if (!r.peek_value(token)) return false;
       if (token != JsonToken::Object) return r.fail_invalid_type("a map");
       reserve_entries(r, t.manifest.vector_locations, t.manifest.total_vectors);
       return read_json_uint_key_map(r, kJsonU64, [&](uint64_t key, JsonReader& e) {
         VectorLocation l;
         if (!read_json_record(e, "VectorLocation", kLocationFields, l)) return false;
         t.manifest.vector_locations[key] = l;
         return true;
       });
     }},
};

// A store keeps a location for every vector its maps name; a manifest that
// names a vector without one would drop it silently from every search.
// Names the lowest such vector id, and the map that names it.
std::optional<std::string> unlocated_vector(const Target& t) {
  const VectorManifest& m = t.manifest;
  std::optional<uint64_t> lowest;
  const char* map = nullptr;
  auto check = [&](uint64_t vector, const char* named_by) {
    if (m.vector_locations.contains(vector) || (lowest && *lowest <= vector)) return;
    lowest = vector;
    map = named_by;
  };
  for (const auto& [vector, node] : m.vector_to_node) check(vector, "vector_to_node");
  for (const auto& [node, vector] : m.node_to_vector) check(vector, "node_to_vector");
  for (uint64_t vector : t.node_vectors) check(vector, "node_to_vector");
  if (!lowest) return std::nullopt;
  return std::string(map) + " names vector " + std::to_string(*lowest) +
         ", which has no entry in vector_locations";
}

}  // namespace

std::expected<VectorManifest, std::string> read_manifest_json(std::string_view text, ManifestUse use) {
  JsonReader reader(text);
  Target target;
  target.build_node_to_vector = use == ManifestUse::Full;
  target.build_vectors = use != ManifestUse::NodeMap;
  if (!read_json_record(reader, "VectorManifest", kManifestFields, target) || !reader.finish()) {
    return std::unexpected(reader.error().text());
  }
  if (std::optional<std::string> refusal = unlocated_vector(target)) return std::unexpected(std::move(*refusal));
  if (!target.build_vectors) target.manifest.vector_locations = {};  // checked, not wanted
  return std::move(target.manifest);
}

}  // namespace morvid
