// The export record: what an export document holds, as the import reads it
// back. One document = version, time of export, schema names, nodes with
// keys and properties, edges with properties, and counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "util/json_value.h"

namespace morvid {

inline constexpr uint32_t kExportVersion = 1;

// One property value: its kind name ("null", "bool", "int", "float",
// "string", "vector") and the value as written.
struct ExportedPropValue {
  std::string type;
  JsonValue value;
};

// Properties by name, one entry per name.
using ExportedProps = std::vector<std::pair<std::string, ExportedPropValue>>;

struct ExportedSchema {
  std::map<uint32_t, std::string> labels;
  std::map<uint32_t, std::string> etypes;
  std::map<uint32_t, std::string> prop_keys;
};

struct ExportedNode {
  uint64_t id = 0;
  std::optional<std::string> key;
  ExportedProps props;
};

struct ExportedEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  std::optional<std::string> etype_name;
  ExportedProps props;
};

struct ExportStats {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct ExportedDatabase {
  uint32_t version = kExportVersion;
  std::string exported_at;
  ExportedSchema schema;
  std::vector<ExportedNode> nodes;
  std::vector<ExportedEdge> edges;
  ExportStats stats;
};

// The kind name of a core value.
std::string_view exported_type_name(const PropertyValue& v);
// Core value to export form. Numbers that are not finite (a float, a vector
// component) become the integer 0, which JSON can carry.
ExportedPropValue to_exported_prop_value(const PropertyValue& v);
// Export form to core value, leniently: a value of the wrong JSON kind gives
// the kind's empty value (false, 0, 0.0, "", []); an unknown kind name gives
// Null. "int" takes integers within the signed range only (others give 0).
PropertyValue from_exported_prop_value(const ExportedPropValue& v);

}  // namespace morvid
