/*
 * Renders values for reprs in a plain and a debug form, and fills "{}" templates. Floats go
 * through shortest_digits, which splits the shortest round-trip scientific output of std::to_chars
 * into a sign, a bare digit string and a decimal exponent. append_positional or
 * append_exponent_form then lays those digits out. Debug texts are walked byte by byte: printable
 * ASCII is copied straight through, and anything else is decoded as UTF-8 with ICU and then
 * escaped or copied according to its character category. fixed2 and fixed4 use snprintf instead.
 */
#include "bindings/repr_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace morvid::py {
namespace {

// The shortest round-trip digits of a finite value: digits without a point,
// and the power of ten of the first digit (value = 0.d1d2... * 10^(exp10 + 1)).
struct ShortestDigits {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exp10 = 0;
};

// Example: 0.25 comes out of to_chars as "2.5e-01", giving digits "25", count 2 and exp10 -1; -100
// gives negative, digits "1" and exp10 2.
ShortestDigits shortest_digits(double value) {
  ShortestDigits d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  if (p < end) {
    ++p;  // 'e'
    // from_chars accepts a leading '-' but not '+', so the plus of "e+02" is stepped over before
    // parsing.
    if (*p == '+') ++p;
    std::from_chars(p, end, d.exp10);
  }
  (void)ec;
  return d;
}

bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Writes the digits positionally; `min_fraction` is 0 (no fraction for whole
// values) or 1 (at least one fractional digit).
void append_positional(std::string& out, const ShortestDigits& d, int min_fraction) {
  if (d.negative) out += '-';
  // Example 0.0025: digits "25" and exp10 -3 give point -2, so the output is "0." plus two zeros
  // plus "25".
  const int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
    return;
  }
  // Example 100: digits "1" and point 3 give "1" followed by two zeros, and the debug form appends
  // ".0" to make "100.0".
  if (point >= d.count) {
    out.append(d.digits, static_cast<size_t>(d.count));
    out.append(static_cast<size_t>(point - d.count), '0');
    if (min_fraction) out += ".0";
    return;
  }
  // Example 12.5: digits "125" and point 2 split into "12", ".", "5".
  out.append(d.digits, static_cast<size_t>(point));
  out += '.';
  out.append(d.digits + point, static_cast<size_t>(d.count - point));
}

// The exponent has no '+' and no zero padding: 1e16 gives "1e16" and 1.5e-5 gives "1.5e-5".
void append_exponent_form(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out += 'e';
  append_plain(out, static_cast<int64_t>(d.exp10));
}

void append_hex_escape(std::string& out, uint32_t cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out.append(buf, static_cast<size_t>(n));
}

// Characters of the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the blank
// excepted) have no visible form of their own.
bool is_printable(UChar32 cp) {
  if (cp == ' ') return true;
  switch (static_cast<UCharCategory>(u_charType(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

void append_plain(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_plain(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_plain(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_plain(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  append_positional(out, shortest_digits(value), 0);
}

void append_plain(std::string& out, std::string_view text) { out += text; }

void append_debug(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  const ShortestDigits d = shortest_digits(value);
  const double magnitude = std::fabs(value);
  // Zero is kept positional ("0.0"), because its magnitude would otherwise fall under the 1e-4
  // bound.
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    append_exponent_form(out, d);
  } else {
    append_positional(out, d, 1);
  }
}

void append_debug(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    // Printable ASCII other than backslash and quote is copied directly, without UTF-8 decoding.
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 cp;
    // U8_NEXT moves i past one whole UTF-8 sequence and sets cp negative for ill-formed bytes.
    U8_NEXT(bytes, i, length, cp);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0) {
      // Not UTF-8 (records made here always are); show the replacement character.
      append_hex_escape(out, 0xFFFD);
    } else if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      append_hex_escape(out, static_cast<uint32_t>(cp));
    } else {
      // Printable characters are copied as their original bytes from start to i, not re-encoded.
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  out += '"';
}

namespace {

// glibc's printf rounds the exact binary value, ties to even.
std::string fixed(double value, const char* format) {
  std::string out;
  if (append_non_finite(out, value)) return out;
  char buf[400];
  // The 400 bytes hold the fixed-point form of any finite double, whose integer part has at most
  // 309 digits.
  int n = std::snprintf(buf, sizeof buf, format, value);
  out.assign(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string fixed2(double value) { return fixed(value, "%.2f"); }
std::string fixed4(double value) { return fixed(value, "%.4f"); }

std::string fill_parts(std::string_view tmpl, const std::string_view* parts, size_t count) {
  std::string out;
  size_t total = tmpl.size();
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  out.reserve(total);
  size_t next = 0;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t hole = tmpl.find("{}", pos);
    // Once the parts run out, the rest of the template, remaining holes included, is copied as is:
    // fill_parts("{}-{}", {"a"}, 1) gives "a-{}".
    if (hole == std::string_view::npos || next == count) {
      out += tmpl.substr(pos);
      break;
    }
    out += tmpl.substr(pos, hole - pos);
    out += parts[next++];
    pos = hole + 2;
  }
  return out;
}

}  // namespace morvid::py
