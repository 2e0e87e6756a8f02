/*
 * Checks the property value codec. encode_prop_value writes into a slice sized by
 * prop_value_encoded_size and returns the byte count. decode_prop_value reads a value at an offset
 * and reports both the value and how many bytes it took. The tests pin exact encodings and round
 * trips, decoding in the middle of a buffer, and rejection of truncated, malformed or out-of-range
 * input. They also check that float bit patterns survive exactly, that a short slice is refused
 * untouched, and that clone copies string and vector storage.
 */
#include "core/property_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "util/binary.h"

namespace morvid {
namespace {

Bytes encode(const PropertyValue& v) {
  // Prefilled with 0xEE so any byte the encoder leaves unwritten shows up when the result is
  // compared with the expected bytes.
  Bytes out(prop_value_encoded_size(v), 0xEE);
  EXPECT_EQ(encode_prop_value(v, out), out.size());
  return out;
}

TEST(PropertyValue, ExactEncodings) {
  struct Case {
    PropertyValue value;
    Bytes bytes;
  };
  const Case cases[] = {
      {PropertyValue::null(), {0}},
      {PropertyValue::boolean(true), {1, 1}},
      {PropertyValue::boolean(false), {1, 0}},
      {PropertyValue::integer(-1), {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {PropertyValue::integer(0x0102030405060708), {2, 8, 7, 6, 5, 4, 3, 2, 1}},
      {PropertyValue::floating(1.0), {3, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {PropertyValue::string("abc"), {4, 3, 0, 0, 0, 0x61, 0x62, 0x63}},
      {PropertyValue::string(""), {4, 0, 0, 0, 0}},
      {PropertyValue::vector({}), {5, 0, 0, 0, 0}},
      {PropertyValue::vector({1.0f}), {5, 1, 0, 0, 0, 0, 0, 0x80, 0x3F}},
  };
  // Each case runs both ways: encoding must give exactly these bytes, and decoding them from
  // offset 0 must give the value back and consume every byte.
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes);
    auto back = decode_prop_value(c.bytes, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, c.bytes.size());
  }
}

TEST(PropertyValue, DecodesAtAPositionAndReportsItsSize) {
  Bytes buf = {0xAA, 0xBB};
  for (const PropertyValue& v : {PropertyValue::string("héllo"), PropertyValue::vector({0.5f, -2.0f, 3.25f}),
                                 PropertyValue::integer(std::numeric_limits<int64_t>::min())}) {
    Bytes enc = encode(v);
    Bytes at = buf;
    at.insert(at.end(), enc.begin(), enc.end());
    at.push_back(0x99);  // trailing bytes are not part of the value
    // The value starts at offset 2, after the two filler bytes; the reported size must match the
    // encoding's length and leave out the trailing byte.
    auto back = decode_prop_value(at, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v);
    EXPECT_EQ(back->size, enc.size());
  }
}

TEST(PropertyValue, MalformedInputDecodesAsAbsent) {
  const Bytes cases[] = {
      {},                          // nothing at the position
      {1}, {2}, {3}, {4}, {5},     // a tag alone
      {2, 1, 2, 3, 4, 5, 6, 7},    // int one byte short
      {4, 4, 0, 0, 0, 'a', 'b', 'c'},  // text runs one byte past the end
      {5, 2, 0, 0, 0, 0, 0, 0x80, 0x3F},  // vector missing a float
      {4, 2, 0, 0, 0, 0xC3, 0x28},        // invalid UTF-8
      {4, 3, 0, 0, 0, 0xED, 0xA0, 0x80},  // an encoded surrogate
      {6}, {0xFF, 0, 0, 0, 0},            // unknown tags
      {4, 0xFF, 0xFF, 0xFF, 0xFF, 'x'},   // a 4 GiB text in a 6-byte buffer
      {5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
  };
  for (const Bytes& b : cases) EXPECT_FALSE(decode_prop_value(b, 0)) << ::testing::PrintToString(b);
  const Bytes null = {0};
  // Offsets at or past the end, up to the largest uint64, must decode as absent, while the same
  // single byte read at offset 0 is a one-byte null.
  EXPECT_FALSE(decode_prop_value(null, 1));
  EXPECT_FALSE(decode_prop_value(null, UINT64_MAX));
  auto n = decode_prop_value(null, 0);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->value.is_null());
  EXPECT_EQ(n->size, 1u);
}

TEST(PropertyValue, NonZeroBoolByteIsTrue) {
  const Bytes b = {1, 2};
  EXPECT_EQ(decode_prop_value(b, 0)->value, PropertyValue::boolean(true));
}

TEST(PropertyValue, FloatBitsSurviveExactly) {
  const uint64_t nan_bits = 0x7FF800000000BEEFull;
  for (uint64_t bits : {nan_bits, uint64_t{0x8000000000000000ull} /* -0.0 */, uint64_t{0xFFF0000000000000ull} /* -inf */}) {
    auto back = decode_prop_value(encode(PropertyValue::floating(std::bit_cast<double>(bits))), 0);
    ASSERT_TRUE(back);
    // Compared as bits rather than with ==, since a NaN never equals itself and -0.0 compares
    // equal to 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(back->value.as_float()), bits);
  }
  const uint32_t fnan = 0x7FC0ABCDu;
  auto v = decode_prop_value(encode(PropertyValue::vector({std::bit_cast<float>(fnan), -0.0f})), 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::bit_cast<uint32_t>(v->value.as_vector()[0]), fnan);
  EXPECT_TRUE(std::signbit(v->value.as_vector()[1]));
}

TEST(PropertyValue, EncodeRefusesAShortSlice) {
  Bytes out(4, 0xEE);
  // A slice one byte too short makes the encoder return 0 and must leave every byte as it was.
  EXPECT_EQ(encode_prop_value(PropertyValue::string("abc"), out), 0u);
  EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST(PropertyValue, CloneSharesNothing) {
  auto s = std::make_unique<PropertyValue>(PropertyValue::string(std::string(100, 'x')));
  auto v = std::make_unique<PropertyValue>(PropertyValue::vector(std::vector<float>(50, 1.5f)));
  PropertyValue sc = s->clone();
  PropertyValue vc = v->clone();
  EXPECT_NE(sc.as_string().data(), s->as_string().data());
  // The originals are destroyed before the copies are read, so the copies must own their own
  // string and vector storage.
  s.reset();
  v.reset();
  EXPECT_EQ(sc.as_string(), std::string(100, 'x'));
  EXPECT_EQ(vc.as_vector(), std::vector<float>(50, 1.5f));
}

}  // namespace
}  // namespace morvid
