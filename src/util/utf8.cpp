#include "util/utf8.h"

#include <cstdint>

namespace morvid {
namespace {

struct Step {
  size_t length;  // bytes taken: the sequence, or the invalid part to replace
  bool valid;
};

// The sequence starting at p[i]. An invalid one takes its maximal subpart:
// the lead byte and the continuation bytes that were still acceptable, at
// least one byte (so each broken sequence becomes one replacement).
Step step_at(const uint8_t* p, size_t n, size_t i) {
  const uint8_t c = p[i];
  if (c < 0x80) return {1, true};
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) return {k, false};
    const uint8_t b = p[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return {k, false};
  }
  return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {  // ASCII runs without a call per byte
      ++i;
      continue;
    }
    const Step st = step_at(p, s.size(), i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    const Step st = step_at(p, s.size(), i);
    if (st.valid) {
      out.append(s.data() + i, st.length);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    i += st.length;
  }
  return out;
}

}  // namespace morvid
