// Numbers as the metric and health texts show them.
#pragma once

#include <cstdint>
#include <string>

namespace morvid {

// Fixed-point notation with `digits` digits after the point, rounded to
// nearest from the exact binary value ("40.4", "5120.00").
std::string fixed_decimal(double value, int digits);

// "{} B" below 1024, then "{:.1} KB", "{:.1} MB" and "{:.2} GB"; the unit is
// chosen from the integer, so 1048575 reads "1024.0 KB". Negative counts read
// in bytes.
std::string format_byte_size(int64_t bytes);

}  // namespace morvid
