// Standard Base64 (alphabet A-Z a-z 0-9 + /, padded with "=" to a multiple of
// four characters), fed in pieces so that a large input never needs to be
// held whole: each piece is encoded at once, at most two bytes wait for the
// next piece or for finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morvid {

class Base64Encoder {
 public:
  explicit Base64Encoder(std::string& out) : out_(out) {}

  void update(std::span<const uint8_t> bytes);
  // Encodes what waits (one or two bytes) with its padding. Call once.
  void finish();

  // Four characters for every started group of three bytes.
  static constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

 private:
  std::string& out_;
  uint8_t held_[2] = {0, 0};
  size_t held_count_ = 0;
};

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace morvid
