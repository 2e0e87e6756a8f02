#include "vector/manifest_json.h"

#include <array>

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

// Row groups with their data, or (Keep false) with the data checked only.
template <bool Keep>
bool read_data(JsonReader& r, RowGroup& g) {
  g.data.clear();
  return read_json_seq(r, [&](JsonReader& e) {
    float v;
    if (!read_json_f32(e, v)) return false;
    if constexpr (Keep) g.data.push_back(v);
    return true;
  });
}

template <bool Keep>
constexpr JsonField<RowGroup> kRowGroupFields[] = {
    {"id", [](JsonReader& r, RowGroup& g) { return read_usize(r, g.id); }},
    {"count", [](JsonReader& r, RowGroup& g) { return read_usize(r, g.count); }},
    {"data", &read_data<Keep>},
};

template <bool Keep>
bool read_row_groups(JsonReader& r, Fragment& f) {
  f.row_groups.clear();
  return read_json_seq(r, [&](JsonReader& e) {
    RowGroup g;
    if (!read_json_record(e, "RowGroup", kRowGroupFields<Keep>, g)) return false;
    f.row_groups.push_back(std::move(g));
    return true;
  });
}

template <bool Keep>
constexpr JsonField<Fragment> kFragmentFields[] = {
    {"id", [](JsonReader& r, Fragment& f) { return read_usize(r, f.id); }},
    {"state", [](JsonReader& r, Fragment& f) { return read_state(r, f.state); }},
    {"row_groups", &read_row_groups<Keep>},
    {"total_vectors", [](JsonReader& r, Fragment& f) { return read_usize(r, f.total_vectors); }},
    {"deletion_bitmap",
     [](JsonReader& r, Fragment& f) {
       f.deletion_bitmap.clear();
       return read_json_seq(r, [&](JsonReader& e) {
         uint32_t w;
         if (!read_json_u32(e, w)) return false;
         f.deletion_bitmap.push_back(w);
         return true;
       });
     }},
    {"deleted_count", [](JsonReader& r, Fragment& f) { return read_usize(r, f.deleted_count); }},
};

constexpr JsonField<VectorLocation> kLocationFields[] = {
    {"fragment_id", [](JsonReader& r, VectorLocation& l) { return read_usize(r, l.fragment_id); }},
    {"local_index", [](JsonReader& r, VectorLocation& l) { return read_usize(r, l.local_index); }},
};

// An id -> id map; a name given twice keeps the later value. Without a
// destination the map is only checked.
bool read_id_map(JsonReader& r, std::unordered_map<uint64_t, uint64_t>* out) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  if (t != JsonToken::Object) return r.fail_invalid_type("a map");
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
  bool build_vectors = true;  // row-group data and vector_locations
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
         Fragment f;
         const bool ok = t.build_vectors ? read_json_record(e, "Fragment", kFragmentFields<true>, f)
                                         : read_json_record(e, "Fragment", kFragmentFields<false>, f);
         if (!ok) return false;
         t.manifest.fragments.push_back(std::move(f));
         return true;
       });
     }},
    {"active_fragment_id", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.active_fragment_id); }},
    {"total_vectors", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.total_vectors); }},
    {"total_deleted", [](JsonReader& r, Target& t) { return read_usize(r, t.manifest.total_deleted); }},
    {"next_vector_id", [](JsonReader& r, Target& t) { return read_json_u64(r, t.manifest.next_vector_id); }},
    {"node_to_vector",
     [](JsonReader& r, Target& t) {
       return read_id_map(r, t.build_node_to_vector ? &t.manifest.node_to_vector : nullptr);
     }},
    {"vector_to_node", [](JsonReader& r, Target& t) { return read_id_map(r, &t.manifest.vector_to_node); }},
    {"vector_locations",
     [](JsonReader& r, Target& t) {
       JsonToken token;
       if (!r.peek_value(token)) return false;
       if (token != JsonToken::Object) return r.fail_invalid_type("a map");
       return read_json_uint_key_map(r, kJsonU64, [&](uint64_t key, JsonReader& e) {
         VectorLocation l;
         if (!read_json_record(e, "VectorLocation", kLocationFields, l)) return false;
         if (t.build_vectors) t.manifest.vector_locations[key] = l;
         return true;
       });
     }},
};

}  // namespace

std::expected<VectorManifest, std::string> read_manifest_json(std::string_view text, ManifestUse use) {
  JsonReader reader(text);
  Target target;
  target.build_node_to_vector = use == ManifestUse::Full;
  target.build_vectors = use != ManifestUse::NodeMap;
  if (!read_json_record(reader, "VectorManifest", kManifestFields, target) || !reader.finish()) {
    return std::unexpected(reader.error().text());
  }
  return std::move(target.manifest);
}

}  // namespace morvid
