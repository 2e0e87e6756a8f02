// UTF-8 validation of stored texts (keys, names, string values).
#pragma once

#include <string>
#include <string_view>

namespace morvid {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed sequence (its maximal subpart) replaced by U+FFFD;
// for paths and other byte strings shown as text.
std::string to_valid_utf8(std::string_view s);

}  // namespace morvid
