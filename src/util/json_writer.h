// JSON text output: the number and string notation every document of the
// system uses, and a writer that lays out values compactly or indented.
//
// Notation. Integers in decimal. A finite double as the shortest digits that
// read back to the same value: 0.0 and -0.0 for zeros; plain with at least one
// fractional digit when the leading digit's exponent E is 0..15 (2.0, 12.34);
// plain with leading zeros when E is -5..-1 (0.001234); otherwise exponent
// notation with a sign (1e+16, 1.5e-7). Strings as UTF-8 in double quotes with
// \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for other control
// characters; everything else, U+007F and non-ASCII included, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_value.h"

namespace morvid {

void append_json_unsigned(std::string& out, uint64_t v);
void append_json_signed(std::string& out, int64_t v);
// A finite double in the notation above; a non-finite one is written as null
// (JSON has no form for it; callers that want another stand-in choose it).
void append_json_double(std::string& out, double v);
void append_json_number(std::string& out, const JsonNumber& n);
void append_json_string(std::string& out, std::string_view s);

enum class JsonLayout : uint8_t {
  Compact,  // no white space at all
  Pretty,   // one member or element per line, two spaces per level, ": " after names
};

// Appends tokens to a caller's string, inserting separators and (for Pretty)
// line breaks and indentation. The caller drains the string whenever it likes
// (for instance into a file once it passes a buffer size); the writer only
// ever appends. Calls must form one well-nested value.
class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonLayout layout) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next object member.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void unsigned_number(uint64_t v);
  void signed_number(int64_t v);
  void double_number(double v);  // non-finite: null
  void number(const JsonNumber& n);
  void string(std::string_view s);
  // A whole value; object members in their stored order.
  void value(const JsonValue& v);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  JsonLayout layout_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// A whole value as text.
std::string write_json(const JsonValue& v, JsonLayout layout = JsonLayout::Compact);

}  // namespace morvid
