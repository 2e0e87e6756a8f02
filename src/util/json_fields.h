// Typed reading on top of JsonReader: integers checked against their type,
// strings, booleans, sequences, maps, named variants and records described by
// a short table of fields. The messages are those a user sees:
//   "invalid type: floating point `1.5`, expected u32"
//   "invalid value: integer `-1`, expected u64"
//   "missing field `version`", "duplicate field `id`"
//   "invalid length 2, expected struct ExportedNode with 3 elements"
//   "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace morvid {

// An unsigned integer type as messages name it ("u32", "u64", "usize").
struct JsonUintType {
  std::string_view name;
  uint64_t max;
};
inline constexpr JsonUintType kJsonU32{"u32", 0xFFFFFFFFu};
inline constexpr JsonUintType kJsonU64{"u64", UINT64_MAX};
inline constexpr JsonUintType kJsonUsize{"usize", SIZE_MAX};

// A JSON integer within the type's range.
bool read_json_uint(JsonReader& r, JsonUintType type, uint64_t& out);
bool read_json_u32(JsonReader& r, uint32_t& out);
bool read_json_u64(JsonReader& r, uint64_t& out);
// A signed 64-bit integer ("i64").
bool read_json_i64(JsonReader& r, int64_t& out);
// Checks a number already read (a map key, a held value) against the type.
bool check_json_uint(JsonReader& r, const JsonNumber& n, JsonUintType type, uint64_t& out);
// Any JSON number as a double ("f64") or as the nearest float ("f32";
// magnitudes beyond its range become infinities).
bool read_json_f64(JsonReader& r, double& out);
bool read_json_f32(JsonReader& r, float& out);
// An array of f32 appended to `*out` (only checked without `out`), with room
// reserved for `size_hint` elements as far as the input can hold them.
bool read_json_f32_seq(JsonReader& r, std::vector<float>* out, size_t size_hint = 0);
bool read_json_bool(JsonReader& r, bool& out);                    // "a boolean"
bool read_json_string(JsonReader& r, std::string& out);           // "a string"
// A string or null; null (or a member left out) is none.
bool read_json_optional_string(JsonReader& r, std::optional<std::string>& out);

// One of fixed names, given as a string or as an object whose only member is
// the name with the value null. `index` receives the position in `names`.
// Any other JSON kind: "invalid type: ..., expected {expected}".
bool read_json_variant(JsonReader& r, std::span<const std::string_view> names,
                       std::string_view expected, size_t& index);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string json_variant_list(std::span<const std::string_view> names);

// An array: `element(r)` reads each element ("a sequence" when no array).
template <class F>
bool read_json_seq(JsonReader& r, F&& element) {
  if (!r.begin_array()) return false;
  for (;;) {
    bool more;
    if (!r.next_element(more)) return false;
    if (!more) return true;
    if (!element(r)) return false;
  }
}

// An object with free member names: `member(std::string&& name, r)` reads each
// value ("a map" when no object). A name given twice is passed twice.
template <class F>
bool read_json_map(JsonReader& r, F&& member) {
  if (!r.begin_object()) return false;
  std::string name;
  for (;;) {
    bool more;
    if (!r.next_member(more, name)) return false;
    if (!more) return true;
    if (!member(std::move(name), r)) return false;
  }
}

// An object whose member names hold integers of `key_type` in quotes:
// `member(uint64_t key, r)` reads each value.
template <class F>
bool read_json_uint_key_map(JsonReader& r, JsonUintType key_type, F&& member) {
  if (!r.begin_object()) return false;
  for (;;) {
    bool more;
    if (!r.next_member_raw(more)) return false;
    if (!more) return true;
    JsonNumber n;
    uint64_t key;
    if (!r.read_key_number(n) || !check_json_uint(r, n, key_type, key) || !r.read_colon()) return false;
    if (!member(key, r)) return false;
  }
}

// --- Records ---------------------------------------------------------------

// One member of a record: its name, how its value is read into the record,
// and whether it must be given. A member left out keeps the record's value.
template <class T>
struct JsonField {
  std::string_view name;
  bool (*read)(JsonReader&, T&);
  bool required = true;
};

struct JsonRecordShape {
  // An array with fewer elements than members leaves the rest unset instead
  // of failing "invalid length {}, expected struct {} with {} elements".
  bool short_array_ok = false;
  // An array with more elements than members fails "invalid length {n},
  // expected fewer elements in array" (n counting every element) instead of
  // "trailing characters".
  bool long_array_counts = false;
};

// Messages and steps of record reading that do not depend on the record type.
namespace json_record {
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
bool fail_short_array(JsonReader& r, std::string_view record, size_t found, size_t members);
bool end_long_array(JsonReader& r, size_t members, const JsonRecordShape& shape);
}  // namespace json_record

// A record named `record` ("ExportedNode"; messages say "struct ExportedNode")
// from an object (members by name, in any order, unknown ones skipped) or an
// array (member values in table order).
template <class T>
bool read_json_record(JsonReader& r, std::string_view record, std::span<const JsonField<T>> fields,
                      T& out, const JsonRecordShape& shape = {}) {
  if (fields.size() > 64) return r.fail("a record has at most 64 members");
  JsonToken t;
  if (!r.peek_value(t)) return false;
  if (t == JsonToken::Array) {
    if (!r.begin_array()) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      bool more;
      if (!r.next_element(more)) return false;
      if (!more) {
        if (shape.short_array_ok) return true;
        return json_record::fail_short_array(r, record, i, fields.size());
      }
      if (!fields[i].read(r, out)) return false;
    }
    return json_record::end_long_array(r, fields.size(), shape);
  }
  if (t != JsonToken::Object) {
    std::string expected = "struct ";
    expected += record;
    return r.fail_invalid_type(expected);
  }
  if (!r.begin_object()) return false;
  uint64_t seen = 0;  // bit i: member i given
  std::string_view name;
  for (;;) {
    bool more;
    if (!r.next_member_raw(more)) return false;
    if (!more) break;
    if (!r.read_key_view(name)) return false;
    size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i < fields.size() && (seen >> i & 1)) return r.fail(json_record::duplicate_field(name));
    if (!r.read_colon()) return false;
    if (i == fields.size()) {
      if (!r.skip_value()) return false;
      continue;
    }
    seen |= uint64_t{1} << i;
    if (!fields[i].read(r, out)) return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen >> i & 1)) return r.fail(json_record::missing_field(fields[i].name));
  }
  return true;
}

template <class T, size_t N>
bool read_json_record(JsonReader& r, std::string_view record, const JsonField<T> (&fields)[N], T& out,
                      const JsonRecordShape& shape = {}) {
  static_assert(N <= 64, "a record has at most 64 members");
  return read_json_record(r, record, std::span<const JsonField<T>>(fields, N), out, shape);
}

}  // namespace morvid
