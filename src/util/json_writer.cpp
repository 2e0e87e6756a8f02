/*
 * Produces JSON text. Free functions append integers, doubles and escaped strings to a caller's
 * string. JsonWriter adds separators and layout around them through before_value, which every
 * value call runs first. It keeps a stack with one "has an element yet" flag per open container:
 * begin_* push a flag and end_* pop it. value walks a JsonValue tree recursively through the same
 * calls, and write_json runs it into a fresh string.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace morvid {

void append_json_unsigned(std::string& out, uint64_t v) {
  // 24 bytes holds the 20 digits of the largest uint64_t, or 19 digits and a sign for int64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_signed(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Zeros are handled here so that -0.0, equal to 0.0 yet with its sign bit set, still writes as
  // "-0.0".
  if (v == 0.0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, "d[.ddd]e[+-]xx", then laid
  // out again by the decimal exponent.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The mantissa digits are collected without the point: 1.234e-03 gives digits "1234", n 4, exp
  // -3.
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  char digits[24];
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is read as part of the integer.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);

  // 12.34 is "1.234e+01": int_digits 2 gives "12.34". 1500 is "1.5e+03": n 2 is at most int_digits
  // 4, giving "15", "00" and then ".0" to make "1500.0".
  if (exp >= 0 && exp <= 15) {
    size_t int_digits = static_cast<size_t>(exp) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      out.append(".0");
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, n - int_digits);
    }
  } else if (exp >= -5 && exp <= -1) {
    // 0.001234 (exp -3) gives "0.", two zeros, then "1234".
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else {
    // 1.5e-7 becomes "1.5e-7": the exponent is printed in decimal without the padding zeros
    // to_chars adds.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    append_json_unsigned(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
  }
}

void append_json_number(std::string& out, const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: append_json_unsigned(out, n.u); return;
    case JsonNumber::Kind::Signed: append_json_signed(out, n.i); return;
    case JsonNumber::Kind::Float: append_json_double(out, n.f); return;
  }
}

// Escape of each byte below 0x80: 0 = as is, otherwise the character after the
// backslash ('u' for the \u00xx form).
static constexpr auto kEscapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied in runs, not one at a time. Bytes of 0x80 and above pass
  // unchanged, so UTF-8 sequences stay intact.
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || kEscapes[c] == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    char esc = kEscapes[c];
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // A value that follows a key goes straight after the colon, with no comma or line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so nothing precedes it.
  if (has_element_.empty()) return;
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
  // The indent depth is the number of open containers: an element of one object gets 2 spaces.
  if (layout_ == JsonLayout::Pretty) newline_indent(has_element_.size());
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(layout_ == JsonLayout::Pretty ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_element_.push_back(false);
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_element_.push_back(false);
}

void JsonWriter::end_object() {
  bool had = has_element_.back();
  has_element_.pop_back();
  // The closing bracket goes on its own line, at the parent's indent, only when the container had
  // elements, so empty containers stay {} and [].
  if (had && layout_ == JsonLayout::Pretty) newline_indent(has_element_.size());
  out_.push_back('}');
}

void JsonWriter::end_array() {
  bool had = has_element_.back();
  has_element_.pop_back();
  if (had && layout_ == JsonLayout::Pretty) newline_indent(has_element_.size());
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::unsigned_number(uint64_t v) {
  before_value();
  append_json_unsigned(out_, v);
}

void JsonWriter::signed_number(int64_t v) {
  before_value();
  append_json_signed(out_, v);
}

void JsonWriter::double_number(double v) {
  before_value();
  append_json_double(out_, v);
}

void JsonWriter::number(const JsonNumber& n) {
  before_value();
  append_json_number(out_, n);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: null(); return;
    case JsonValue::Kind::Bool: boolean(v.as_bool()); return;
    case JsonValue::Kind::Number: number(v.as_number()); return;
    case JsonValue::Kind::String: string(v.as_string()); return;
    case JsonValue::Kind::Array:
      begin_array();
      for (const JsonValue& item : v.items()) value(item);
      end_array();
      return;
    case JsonValue::Kind::Object:
      begin_object();
      for (const JsonValue::Member& m : v.members()) {
        key(m.first);
        value(m.second);
      }
      end_object();
      return;
  }
}

std::string write_json(const JsonValue& v, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  w.value(v);
  return out;
}

}  // namespace morvid
