// Force-included into the fuzz builds of the vector targets: libc++ 16 has
// no std::from_chars for float and double, which the JSON reader uses. This
// supplies them from the C library's correctly rounded strtof/strtod in the
// "C" locale, for the fuzz builds only (the library itself is built with
// libstdc++, which has them).
#pragma once

#include <charconv>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
namespace std {

template <class T, class Parse>
from_chars_result morvid_fuzz_from_chars(const char* first, const char* last, T& value, Parse parse) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(first, last);  // strto* need a terminated string
  char* end = nullptr;
  errno = 0;
  const T v = parse(text.c_str(), &end, c_locale);
  if (end == text.c_str()) return {first, errc::invalid_argument};
  const char* stop = first + (end - text.c_str());
  if (errno == ERANGE) return {stop, errc::result_out_of_range};
  value = v;
  return {stop, errc{}};
}

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  return morvid_fuzz_from_chars(first, last, value, strtod_l);
}
inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format = chars_format::general) {
  return morvid_fuzz_from_chars(first, last, value, strtof_l);
}

}  // namespace std
#endif
