/*
 * Checks the checksum functions against fixed expected sums and against themselves when fed in
 * pieces, then the little-endian byte writer and reader. A value written by ByteWriter must come
 * back unchanged from ByteReader in the same order. Reads past the end return an empty optional
 * and leave the position where it was. The bounds helpers must refuse offsets and lengths whose
 * sum would overflow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/binary.h"
#include "util/checksum.h"

namespace morvid {
namespace {

TEST(Checksum, KnownVectors) {
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  // Summing "12345" and then updating with "6789" must equal one call over all nine bytes, so a
  // sum can be built chunk by chunk.
  EXPECT_EQ(crc32_update(crc32("12345", 5), "6789", 4), 0xCBF43926u);
  // Nothing more (an empty vector's null data() among them) leaves the sum as it is.
  EXPECT_EQ(crc32_update(crc32("123456789", 9), nullptr, 0), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32("123456789", 9), "", 0), 0xCBF43926u);
  EXPECT_EQ(xxh64("", 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64(std::string_view("abc")), 0x44BC2CF5AD770999ull);
}

TEST(Binary, WriterThenReaderRoundTrip) {
  ByteWriter w;
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ull);
  w.i64(-5);
  w.f32(1.5f);
  w.f64(-2.25);
  w.bytes(std::string_view("hey"));
  // The writes so far total 38 bytes (1+2+4+8+8+4+8+3), so padding rounds the size up to a
  // multiple of 8.
  w.pad_to(8);
  EXPECT_EQ(w.size() % 8, 0u);
  // Byte 0 holds the u8, so byte 1 is the first byte of 0x1234.
  EXPECT_EQ(w.buffer()[1], 0x34);  // little-endian

  ByteReader r(w.buffer());
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.i64(), -5);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.f64(), -2.25);
  EXPECT_EQ(r.text(3), "hey");
}

TEST(Binary, ShortInputReadsAsAbsent) {
  const uint8_t three[3] = {1, 2, 3};
  ByteReader r(three, 3);
  EXPECT_FALSE(r.u32().has_value());
  EXPECT_EQ(r.position(), 0u);  // a refused read consumes nothing
  // The refused u32 left the position at 0, so this reads bytes 1 and 2 as 0x0201.
  EXPECT_EQ(r.u16(), 0x0201);
  // Only one byte is left, so a two-byte read and bytes(2) fail, while bytes(1) takes it.
  EXPECT_FALSE(r.u16().has_value());
  EXPECT_FALSE(r.bytes(2).has_value());
  EXPECT_TRUE(r.bytes(1).has_value());
  EXPECT_TRUE(r.at_end());

  EXPECT_FALSE(load_at<uint32_t>(ByteSpan(three, 3), 0).has_value());
  // An offset of UINT64_MAX must be refused rather than wrapping around to a small position.
  EXPECT_FALSE(load_at<uint8_t>(ByteSpan(three, 3), UINT64_MAX).has_value());
  EXPECT_FALSE(range_ok(3, 2, UINT64_MAX));
  EXPECT_TRUE(range_ok(3, 3, 0));
}

}  // namespace
}  // namespace morvid
