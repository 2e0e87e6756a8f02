/*
 * Encodes bytes as Base64 in pieces. update() first completes a group held over from the previous
 * call, then writes every whole group of three straight into the caller's string and holds the
 * zero to two bytes left at the end. finish() encodes and pads what is held, so it must come after
 * the last update(). base64_encode runs one update and one finish over a whole buffer.
 */
#include "util/base64.h"

namespace morvid {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void put_group(std::string& out, uint8_t a, uint8_t b, uint8_t c) {
  // Three bytes form 24 bits; each 6-bit slice, taken from the top down, picks one character.
  const uint32_t v = uint32_t{a} << 16 | uint32_t{b} << 8 | c;
  const char chars[4] = {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  out.append(chars, 4);
}

}  // namespace

void Base64Encoder::update(std::span<const uint8_t> bytes) {
  size_t i = 0;
  // Complete the group left over from the previous piece first.
  while (held_count_ > 0 && held_count_ < 3 && i < bytes.size()) {
    if (held_count_ == 2) {
      put_group(out_, held_[0], held_[1], bytes[i++]);
      held_count_ = 0;
    } else {
      held_[held_count_++] = bytes[i++];
    }
  }
  out_.reserve(out_.size() + encoded_size(bytes.size() - i));
  for (; i + 3 <= bytes.size(); i += 3) put_group(out_, bytes[i], bytes[i + 1], bytes[i + 2]);
  for (; i < bytes.size(); ++i) held_[held_count_++] = bytes[i];
}

void Base64Encoder::finish() {
  if (held_count_ == 0) return;
  // With one byte held, the second is taken as 0, so the two characters written before the padding
  // carry only that byte's bits.
  const uint8_t b = held_count_ == 2 ? held_[1] : 0;
  const uint32_t v = uint32_t{held_[0]} << 16 | uint32_t{b} << 8;
  out_.push_back(kAlphabet[v >> 18 & 63]);
  out_.push_back(kAlphabet[v >> 12 & 63]);
  out_.push_back(held_count_ == 2 ? kAlphabet[v >> 6 & 63] : '=');
  out_.push_back('=');
  held_count_ = 0;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  Base64Encoder enc(out);
  enc.update(bytes);
  enc.finish();
  return out;
}

}  // namespace morvid
