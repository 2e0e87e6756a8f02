/*
 * Deep-copies property values and reads and writes their tagged little-endian log encoding.
 * prop_value_encoded_size gives the byte count that encode_prop_value checks the output buffer
 * against before it writes anything. decode_prop_value reverses the encoding and returns each
 * value with its size, so a caller can step to the next field at pos + size.
 */
#include "core/property_value.h"

#include <cstring>

#include "util/binary.h"
#include "util/utf8.h"

namespace morvid {

// Only String and Vector own heap buffers, so only they are rebuilt with an exact reserve; every
// other tag is copied by value.
PropertyValue PropertyValue::clone() const {
  switch (tag()) {
    case PropTag::String: {
      const std::string& s = *if_string();
      std::string copy;
      copy.reserve(s.size());
      copy.append(s);
      return string(std::move(copy));
    }
    case PropTag::Vector: {
      const std::vector<float>& v = *if_vector();
      std::vector<float> copy;
      copy.reserve(v.size());
      copy.assign(v.begin(), v.end());
      return vector(std::move(copy));
    }
    default:
      return *this;
  }
}

uint64_t prop_value_encoded_size(const PropertyValue& v) {
  switch (v.tag()) {
    case PropTag::Null: return 1;
    case PropTag::Bool: return 2;
    case PropTag::Int:
    case PropTag::Float: return 9;
    // Header of tag plus u32 length, then the bytes: "abc" takes 5 + 3 = 8.
    case PropTag::String: return 5 + static_cast<uint64_t>(v.if_string()->size());
    // Four bytes per float: three floats take 5 + 12 = 17.
    case PropTag::Vector: return 5 + 4 * static_cast<uint64_t>(v.if_vector()->size());
  }
  return 1;
}

size_t encode_prop_value(const PropertyValue& v, std::span<uint8_t> out) {
  uint64_t size = prop_value_encoded_size(v);
  // Checked before the tag byte is stored, so a short buffer is left untouched.
  if (out.size() < size) return 0;
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(v.tag());
  switch (v.tag()) {
    case PropTag::Null: break;
    case PropTag::Bool: p[1] = *v.if_bool() ? 1 : 0; break;
    case PropTag::Int: store_le<int64_t>(p + 1, *v.if_int()); break;
    case PropTag::Float: store_le<double>(p + 1, *v.if_float()); break;
    case PropTag::String: {
      const std::string& s = *v.if_string();
      store_le<uint32_t>(p + 1, static_cast<uint32_t>(s.size()));
      if (!s.empty()) std::memcpy(p + 5, s.data(), s.size());
      break;
    }
    case PropTag::Vector: {
      const std::vector<float>& f = *v.if_vector();
      store_le<uint32_t>(p + 1, static_cast<uint32_t>(f.size()));
      if (!f.empty()) std::memcpy(p + 5, f.data(), f.size() * sizeof(float));
      break;
    }
  }
  return static_cast<size_t>(size);
}

std::optional<DecodedValue> decode_prop_value(std::span<const uint8_t> buf, uint64_t pos) {
  const uint64_t len = buf.size();
  // A position at or past the end is refused before p[0] is read.
  if (pos >= len) return std::nullopt;
  const uint8_t* p = buf.data() + pos;
  const uint64_t left = len - pos;
  switch (p[0]) {
    case 0:
      return DecodedValue{PropertyValue::null(), 1};
    case 1:
      if (left < 2) return std::nullopt;
      return DecodedValue{PropertyValue::boolean(p[1] != 0), 2};
    case 2:
      if (left < 9) return std::nullopt;
      return DecodedValue{PropertyValue::integer(load_le<int64_t>(p + 1)), 9};
    case 3:
      if (left < 9) return std::nullopt;
      return DecodedValue{PropertyValue::floating(load_le<double>(p + 1)), 9};
    case 4: {
      if (left < 5) return std::nullopt;
      uint64_t n = load_le<uint32_t>(p + 1);
      // Compared against the bytes left after the header, so pos + 5 + n is never formed. With
      // left 10 and n 6, 5 < 6 refuses.
      if (left - 5 < n) return std::nullopt;
      std::string_view text(reinterpret_cast<const char*>(p + 5), static_cast<size_t>(n));
      if (!is_valid_utf8(text)) return std::nullopt;
      return DecodedValue{PropertyValue::string(std::string(text)), 5 + n};
    }
    case 5: {
      if (left < 5) return std::nullopt;
      uint64_t count = load_le<uint32_t>(p + 1);
      // Dividing instead of multiplying count by 4 keeps the check from overflowing and runs
      // before the vector is allocated. With left 14, (14 - 5) / 4 = 2, so a count of 3 is
      // refused.
      if ((left - 5) / 4 < count) return std::nullopt;
      std::vector<float> floats(static_cast<size_t>(count));
      if (count != 0) std::memcpy(floats.data(), p + 5, static_cast<size_t>(count) * 4);
      return DecodedValue{PropertyValue::vector(std::move(floats)), 5 + 4 * count};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace morvid
