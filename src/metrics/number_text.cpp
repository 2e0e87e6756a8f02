/*
 * Formats numbers for the metric and health texts through std::to_chars, which is
 * locale-independent.
 */
#include "metrics/number_text.h"

#include <charconv>

namespace morvid {

std::string fixed_decimal(double value, int digits) {
  char buf[400];  // room for any finite double in fixed notation
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  return std::string(buf, res.ptr);
}

std::string format_byte_size(int64_t bytes) {
  constexpr int64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  const auto v = static_cast<double>(bytes);
  if (bytes < kKb) return std::to_string(bytes) + " B";
  if (bytes < kMb) return fixed_decimal(v * (1.0 / 1024), 1) + " KB";
  if (bytes < kGb) return fixed_decimal(v * (1.0 / 1048576), 1) + " MB";
  // From 1 GB up, two decimals are shown: 1610612736 bytes reads "1.50 GB".
  return fixed_decimal(v * (1.0 / 1073741824), 2) + " GB";
}

}  // namespace morvid
