// Comparisons of names and schemes given by callers, without regard to ASCII
// case. Only ASCII letters are folded: every name compared this way is
// ASCII, and no character outside ASCII lower-cases to an ASCII letter, so
// the full Unicode mapping would give the same answers.
#pragma once

#include <string_view>

namespace morvid {

inline char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` begins with the lower-case ASCII `prefix`, ignoring ASCII case.
inline bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower_ascii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Whether `s` is the lower-case ASCII `lower`, ignoring ASCII case.
inline bool equals_ascii_nocase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && starts_with_ascii_nocase(s, lower);
}

}  // namespace morvid
