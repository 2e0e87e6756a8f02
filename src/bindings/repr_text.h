// The two text forms that reprs are written in, and a small template filler.
//
// Plain form: bools "true"/"false", integers in decimal, floats as the
// shortest decimal that reads back to the same value and never in exponent
// form ("1", "0.25", "100000000000000000000"), texts unchanged.
// Debug form: floats with at least one fractional digit ("1.0"), in exponent
// form at magnitudes of 1e16 and above or below 1e-4 ("1e16", "1e-5"); texts
// quoted and escaped; optionals "None" / "Some(...)"; lists "[a, b]".
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::py {

void append_plain(std::string& out, bool value);
void append_plain(std::string& out, int64_t value);
void append_plain(std::string& out, uint64_t value);
void append_plain(std::string& out, double value);
void append_plain(std::string& out, std::string_view text);

void append_debug(std::string& out, double value);
// The text in double quotes; backslash, quote, tab, CR, LF and NUL escaped as
// \\ \" \t \r \n \0; other non-printable characters and Grapheme_Extend
// characters as \u{hex}.
void append_debug(std::string& out, std::string_view text);

template <std::integral T>
void append_plain(std::string& out, T value) {
  if constexpr (std::same_as<T, bool>) {
    append_plain(out, static_cast<bool>(value));
  } else if constexpr (std::is_signed_v<T>) {
    append_plain(out, static_cast<int64_t>(value));
  } else {
    append_plain(out, static_cast<uint64_t>(value));
  }
}
inline void append_plain(std::string& out, const char* text) { append_plain(out, std::string_view(text)); }
inline void append_plain(std::string& out, const std::string& text) { append_plain(out, std::string_view(text)); }

template <std::integral T>
void append_debug(std::string& out, T value) {
  append_plain(out, value);  // bools and integers read the same in both forms
}
inline void append_debug(std::string& out, float value) { append_debug(out, static_cast<double>(value)); }
inline void append_debug(std::string& out, const char* text) { append_debug(out, std::string_view(text)); }
inline void append_debug(std::string& out, const std::string& text) { append_debug(out, std::string_view(text)); }

template <class T>
void append_debug(std::string& out, const std::optional<T>& value);
template <class T>
void append_debug(std::string& out, const std::vector<T>& values);

template <class T>
void append_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *value);
  out += ')';
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    append_debug(out, values[i]);
  }
  out += ']';
}

template <class T>
std::string plain(const T& value) {
  std::string out;
  append_plain(out, value);
  return out;
}

template <class T>
std::string debug(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// A float in fixed-point notation with exactly two fractional digits, the
// exact binary value rounded to nearest with ties to even ("2.00", "0.12").
std::string fixed2(double value);
// The same with exactly four fractional digits ("0.1235", "1.0000").
std::string fixed4(double value);

// Replaces each "{}" of the template, in order, by the next part. Surplus
// placeholders stay as they are; surplus parts are ignored.
std::string fill_parts(std::string_view tmpl, const std::string_view* parts, size_t count);

template <class... Parts>
std::string fill(std::string_view tmpl, const Parts&... parts) {
  const std::string_view views[] = {std::string_view(parts)..., std::string_view()};
  return fill_parts(tmpl, views, sizeof...(Parts));
}

}  // namespace morvid::py
