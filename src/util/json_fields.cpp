/*
 * Reads typed values from a JsonReader, with range checks and the error texts callers expect. Each
 * reader reports a failure through the reader's fail calls and returns their result, so callers
 * chain reads with && and stop at the first failure. The number readers peek at the token first,
 * so a non-number is reported as an invalid type naming the expected type; only then is the parsed
 * number range-checked. read_json_variant accepts a variant either as a bare string or as a
 * one-member object whose value is null. The json_record helpers word the messages for record
 * fields and for records written as arrays.
 */
#include "util/json_fields.h"

#include <cmath>
#include <limits>

#include "util/json_writer.h"

namespace morvid {

static bool fail_invalid_value(JsonReader& r, const JsonNumber& n, std::string_view expected) {
  std::string msg = "invalid value: ";
  msg += describe_json_number(n);
  msg += ", expected ";
  msg += expected;
  return r.fail(std::move(msg));
}

static bool fail_invalid_type_of(JsonReader& r, const JsonNumber& n, std::string_view expected) {
  std::string msg = "invalid type: ";
  msg += describe_json_number(n);
  msg += ", expected ";
  msg += expected;
  return r.fail(std::move(msg));
}

// A negative integer is out of range rather than of the wrong type, so it gets the invalid-value
// message; only a Float-kind number is reported as an invalid type. For a type whose max is
// 4294967295, an input of 4294967296 fails as an invalid value.
bool check_json_uint(JsonReader& r, const JsonNumber& n, JsonUintType type, uint64_t& out) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u > type.max) return fail_invalid_value(r, n, type.name);
      out = n.u;
      return true;
    case JsonNumber::Kind::Signed: return fail_invalid_value(r, n, type.name);
    case JsonNumber::Kind::Float: return fail_invalid_type_of(r, n, type.name);
  }
  return false;
}

// The next value as a number, or the invalid-type message naming `expected`.
static bool read_number_as(JsonReader& r, std::string_view expected, JsonNumber& n) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  if (t != JsonToken::Number) return r.fail_invalid_type(expected);
  return r.read_number(n);
}

bool read_json_uint(JsonReader& r, JsonUintType type, uint64_t& out) {
  JsonNumber n;
  return read_number_as(r, type.name, n) && check_json_uint(r, n, type, out);
}

bool read_json_u32(JsonReader& r, uint32_t& out) {
  uint64_t v;
  if (!read_json_uint(r, kJsonU32, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool read_json_u64(JsonReader& r, uint64_t& out) { return read_json_uint(r, kJsonU64, out); }

bool read_json_i64(JsonReader& r, int64_t& out) {
  JsonNumber n;
  if (!read_number_as(r, "i64", n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      // Unsigned values above INT64_MAX, e.g. 9223372036854775808, are out of range; a Signed
      // value is taken as it stands.
      if (n.u > static_cast<uint64_t>(INT64_MAX)) return fail_invalid_value(r, n, "i64");
      out = static_cast<int64_t>(n.u);
      return true;
    case JsonNumber::Kind::Signed: out = n.i; return true;
    case JsonNumber::Kind::Float: return fail_invalid_type_of(r, n, "i64");
  }
  return false;
}

bool read_json_f64(JsonReader& r, double& out) {
  JsonNumber n;
  if (!read_number_as(r, "f64", n)) return false;
  // Every number kind is accepted here, so an integer input such as 3 is converted by as_double as
  // well.
  out = n.as_double();
  return true;
}

bool read_json_f32(JsonReader& r, float& out) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  if (t != JsonToken::Number) return r.fail_invalid_type("f32");
  return r.read_float32(out);
}

bool read_json_f32_seq(JsonReader& r, std::vector<float>* out, size_t size_hint) {
  return r.read_float32_array(out, size_hint, "f32");
}

bool read_json_bool(JsonReader& r, bool& out) { return r.read_bool(out); }

bool read_json_string(JsonReader& r, std::string& out) { return r.read_string(out); }

bool read_json_optional_string(JsonReader& r, std::optional<std::string>& out) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  // A null clears `out` and is consumed; any other token is read as a string.
  if (t == JsonToken::Null) {
    out.reset();
    return r.read_null();
  }
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

std::string json_variant_list(std::span<const std::string_view> names) {
  std::string out;
  // One name gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`.
  if (names.empty()) return "there are no variants";
  if (names.size() > 2) out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

static bool match_variant(JsonReader& r, std::span<const std::string_view> names, const std::string& found,
                          size_t& index) {
  // Names are compared exactly, so case matters, and the first equal name gives the index.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == found) {
      index = i;
      return true;
    }
  }
  std::string msg = "unknown variant `";
  msg += found;
  msg += "`, expected ";
  msg += json_variant_list(names);
  return r.fail(std::move(msg));
}

bool read_json_variant(JsonReader& r, std::span<const std::string_view> names, std::string_view expected,
                       size_t& index) {
  JsonToken t;
  if (!r.peek_value(t)) return false;
  std::string found;
  if (t == JsonToken::String) return r.read_string(found) && match_variant(r, names, found, index);
  if (t != JsonToken::Object) return r.fail_invalid_type(expected);
  // {"Name": null}: exactly one member.
  if (!r.begin_object()) return false;
  bool more;
  if (!r.next_member_raw(more)) return false;
  if (!more) return r.fail("expected value");
  if (!r.read_key_string(found) || !match_variant(r, names, found, index) || !r.read_colon()) return false;
  if (!r.read_null()) return false;
  if (!r.next_member_raw(more)) return false;
  if (more) return r.fail("expected value");
  return true;
}

namespace json_record {

std::string missing_field(std::string_view name) {
  std::string msg = "missing field `";
  msg += name;
  msg += '`';
  return msg;
}

std::string duplicate_field(std::string_view name) {
  std::string msg = "duplicate field `";
  msg += name;
  msg += '`';
  return msg;
}

// For example, found 2, record Foo and members 3 give "invalid length 2, expected struct Foo with
// 3 elements".
bool fail_short_array(JsonReader& r, std::string_view record, size_t found, size_t members) {
  std::string msg = "invalid length ";
  append_json_unsigned(msg, found);
  msg += ", expected struct ";
  msg += record;
  msg += " with ";
  append_json_unsigned(msg, members);
  msg += members == 1 ? " element" : " elements";
  return r.fail(std::move(msg));
}

// Called after all of a record's members have been read from an array. Without long_array_counts,
// any extra element fails through end_array_exact. With it, extra elements are skipped and
// counted, so the message gives the array's full length: 5 elements for a 3-member record give
// "invalid length 5, expected fewer elements in array".
bool end_long_array(JsonReader& r, size_t members, const JsonRecordShape& shape) {
  if (!shape.long_array_counts) return r.end_array_exact();
  size_t count = members;
  for (;;) {
    bool more;
    if (!r.next_element(more)) return false;
    if (!more) break;
    if (!r.skip_value()) return false;
    ++count;
  }
  if (count == members) return true;
  std::string msg = "invalid length ";
  append_json_unsigned(msg, count);
  msg += ", expected fewer elements in array";
  return r.fail(std::move(msg));
}

}  // namespace json_record

}  // namespace morvid
