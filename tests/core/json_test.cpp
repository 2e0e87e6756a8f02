/*
 * Checks the JSON writer, reader and typed field helpers against exact expected text. The writer
 * tests pin double notation, string escapes and the compact and pretty layouts. The reader tests
 * round-trip the writer's output, pin each syntax error's message and position, test the nesting
 * budget, and read from a chunked source through a refill callback. The typed tests read an Item
 * record through a field table from an object or an array, and require that f32 arrays, member
 * names and skipped strings give the same values and errors from a whole text and from small
 * chunks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/json_fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// Wraps append_json_double so each case compares a whole string.
std::string dbl(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

// Integral values keep a ".0", so 1e15 is written in full while 1e16 becomes 1e+16. 0.00001 stays
// plain while 1.5e-7 turns to exponent form with no padded exponent digits. The float 0.1 shows
// all the digits of its double, and NaN and either infinity write null.
TEST(JsonWriter, DoubleNotation) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {12.34, "12.34"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1.234e33, "1.234e+33"},
      {1e300, "1e+300"},
      {-2.5, "-2.5"},
      {0.51, "0.51"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789012345.6, "123456789012345.6"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbl(c.v), c.text) << c.text;
}

TEST(JsonWriter, IntegersAndStrings) {
  std::string out;
  append_json_signed(out, INT64_MIN);
  out.push_back(' ');
  append_json_unsigned(out, UINT64_MAX);
  out.push_back(' ');
  append_json_string(out, std::string("a\"b\\c\nd\b\f\r\t\x1b\x7f\0\xc3\xa9", 16));
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 \"a\\\"b\\\\c\\nd\\b\\f\\r\\t\\u001b\x7f\\u0000\xc3\xa9\"");
}

// Holds every value kind, including an empty object and an empty array. The members are set out of
// alphabetical order, so the expected texts below show that insertion order is kept.
JsonValue sample() {
  JsonValue inner = JsonValue::object();
  inner.set("x", JsonValue::array({JsonValue::of_float(1.5), JsonValue::of_signed(-3)}));
  inner.set("e", JsonValue::object());
  inner.set("l", JsonValue::array());
  JsonValue v = JsonValue::object();
  v.set("a", JsonValue::of_unsigned(1));
  v.set("b", inner);
  v.set("s", JsonValue::string("t"));
  v.set("n", JsonValue::null());
  v.set("t", JsonValue::boolean(true));
  return v;
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  EXPECT_EQ(write_json(sample()), R"({"a":1,"b":{"x":[1.5,-3],"e":{},"l":[]},"s":"t","n":null,"t":true})");
  // The pretty layout indents two spaces per level and puts ": " after keys. Empty containers stay
  // "{}" and "[]" on one line, even at top level.
  EXPECT_EQ(write_json(sample(), JsonLayout::Pretty),
            "{\n  \"a\": 1,\n  \"b\": {\n    \"x\": [\n      1.5,\n      -3\n    ],\n    \"e\": {},\n"
            "    \"l\": []\n  },\n  \"s\": \"t\",\n  \"n\": null,\n  \"t\": true\n}");
  EXPECT_EQ(write_json(JsonValue::object(), JsonLayout::Pretty), "{}");
}

TEST(JsonReader, RoundTripsValues) {
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    JsonValue back;
    JsonError err;
    // Both layouts must parse back to a value equal to sample().
    ASSERT_TRUE(parse_json(write_json(sample(), layout), back, err)) << err.text();
    EXPECT_EQ(back, sample());
  }
  // Number kinds, escapes and surrogate pairs.
  JsonValue v;
  JsonError err;
  // Non-negative integers read as unsigned up to UINT64_MAX, and negatives read as signed down to
  // INT64_MIN. Anything past those bounds, or with a fraction or an exponent, reads as a float.
  // "-0" stays a signed zero, and 1e-400 underflows to 0.0 instead of failing.
  ASSERT_TRUE(parse_json(R"([0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808,
      -9223372036854775809, 1.0, 1e2, 2.5E-3, 1e-400, "\u00e9\ud83d\ude00\/\"", true, null])",
                         v, err))
      << err.text();
  const auto& items = v.items();
  EXPECT_EQ(items[0], JsonValue::of_unsigned(0));
  EXPECT_EQ(items[1], JsonValue::of_signed(0));
  EXPECT_EQ(items[2], JsonValue::of_unsigned(UINT64_MAX));
  EXPECT_EQ(items[3], JsonValue::of_float(18446744073709551616.0));
  EXPECT_EQ(items[4], JsonValue::of_signed(INT64_MIN));
  EXPECT_EQ(items[5], JsonValue::of_float(-9223372036854775809.0));
  EXPECT_EQ(items[6], JsonValue::of_float(1.0));
  EXPECT_EQ(items[7], JsonValue::of_float(100.0));
  EXPECT_EQ(items[8], JsonValue::of_float(0.0025));
  EXPECT_EQ(items[9], JsonValue::of_float(0.0));
  EXPECT_EQ(items[10], JsonValue::string("\xc3\xa9\xf0\x9f\x98\x80/\""));
  // Doubles written by the writer read back bit for bit.
  for (double d : {0.1, 1e16, 1.5e-7, 5e-324, 123456.789, -1e-5, 3.141592653589793}) {
    JsonValue back;
    ASSERT_TRUE(parse_json(dbl(d), back, err));
    EXPECT_EQ(back.as_number().as_double(), d);
  }
}

struct Bad {
  const char* text;
  const char* error;  // message with its position
};

TEST(JsonReader, SyntaxErrorsWithPositions) {
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
  };
  for (const Bad& c : cases) {
    JsonValue v;
    JsonError err;
    EXPECT_FALSE(parse_json(c.text, v, err)) << c.text;
    EXPECT_EQ(err.text(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingBudget) {
  JsonValue v;
  JsonError err;
  // 127 nested arrays parse, but the 128th '[' fails, at column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok, v, err)) << err.text();
  std::string deep = std::string(128, '[') + std::string(128, ']');
  ASSERT_FALSE(parse_json(deep, v, err));
  EXPECT_EQ(err.text(), "recursion limit exceeded at line 1 column 128");
  // Skipping counts too, and a hostile depth fails instead of overflowing the stack.
  std::string huge = "{\"a\":" + std::string(100000, '[');
  JsonReader r(huge);
  EXPECT_FALSE(r.skip_value());
  // error().message holds the bare message, while text() appends " at line L column C".
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// A source that hands out its text a few bytes at a time, then fails or ends.
struct Trickle {
  std::string text;
  size_t at = 0;
  size_t step = 3;
  bool fail_at_end = false;
  // Fills at most cap bytes per call and returns the count, 0 at the end, or -1 with the error
  // text set. Each call hands out min(cap, step, remaining). With 10 bytes, step 3 and cap 8, the
  // calls give 3, 3, 3 and 1, then 0.
  static std::ptrdiff_t refill(void* ctx, char* buf, size_t cap, std::string* error) {
    auto* t = static_cast<Trickle*>(ctx);
    if (t->at == t->text.size()) {
      if (!t->fail_at_end) return 0;
      *error = "Input/output error (os error 5)";
      return -1;
    }
    size_t n = std::min({cap, t->step, t->text.size() - t->at});
    std::memcpy(buf, t->text.data() + t->at, n);
    t->at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

TEST(JsonReader, ChunkedSourceMatchesText) {
  std::string text = write_json(sample(), JsonLayout::Pretty) + "  \n";
  // chunk is the reader's buffer capacity, so with step 3 the source gives min(chunk, 3) bytes a
  // call. The trailing "  \n" must be accepted by finish().
  for (size_t chunk : {1, 2, 5, 8192}) {
    Trickle t{text};
    JsonReader r(&Trickle::refill, &t, chunk);
    JsonValue v;
    // finish() succeeds only if nothing but whitespace follows the value.
    ASSERT_TRUE(r.read_value(v) && r.finish()) << r.error().text();
    EXPECT_EQ(v, sample());
  }
  // Positions do not depend on where chunks end.
  Trickle t{"{\"a\":\n [1,\n  2 3]}"};
  JsonReader r(&Trickle::refill, &t, 2);
  JsonValue v;
  EXPECT_FALSE(r.read_value(v));
  EXPECT_EQ(r.error().text(), "expected `,` or `]` at line 3 column 5");
  // A read error carries the operating system's text and no position.
  Trickle broken{"{\"a\": [1, 2", 0, 4, true};
  JsonReader rb(&Trickle::refill, &broken, 4);
  EXPECT_FALSE(rb.read_value(v));
  EXPECT_EQ(rb.error().text(), "Input/output error (os error 5)");
}

// --- Typed reading -----------------------------------------------------------

struct Item {
  uint64_t id = 0;
  std::optional<std::string> key;
  uint32_t small = 0;
  std::vector<float> data;
};

// Each entry pairs a member name with the lambda that reads it. In array form the values are taken
// in table order, as in [7, "k", 1, []]. The false lets an object omit "key", while an absent "id"
// or "data" is reported missing.
constexpr JsonField<Item> kItemFields[] = {
    {"id", [](JsonReader& r, Item& it) { return read_json_u64(r, it.id); }},
    {"key", [](JsonReader& r, Item& it) { return read_json_optional_string(r, it.key); }, false},
    {"small", [](JsonReader& r, Item& it) { return read_json_u32(r, it.small); }},
    {"data",
     [](JsonReader& r, Item& it) {
       // Calls the lambda once per element, and a false return stops the read with the reader's
       // error.
       return read_json_seq(r, [&](JsonReader& rr) {
         float f;
         if (!read_json_f32(rr, f)) return false;
         it.data.push_back(f);
         return true;
       });
     }},
};

bool read_item(std::string_view text, Item& it, JsonError& err) {
  JsonReader r(text);
  // finish() makes text after the record an error. On failure the reader's error is copied out.
  if (read_json_record(r, "Item", kItemFields, it) && r.finish()) return true;
  err = r.error();
  return false;
}

TEST(JsonFields, RecordsFromObjectsAndArrays) {
  Item it;
  JsonError err;
  // The unknown "extra" member is skipped whatever it holds, and members may come in any order.
  // 1e39 is past float range but still a valid double, so the f32 read gives infinity rather than
  // an error.
  ASSERT_TRUE(read_item(R"({"data":[1,2.5,1e39],"extra":{"x":[1,{}]},"small":4294967295,"id":7})", it, err))
      << err.text();
  EXPECT_EQ(it.id, 7u);
  EXPECT_FALSE(it.key.has_value());
  EXPECT_EQ(it.small, 4294967295u);
  ASSERT_EQ(it.data.size(), 3u);
  EXPECT_EQ(it.data[1], 2.5f);
  EXPECT_TRUE(std::isinf(it.data[2]));

  Item a;
  ASSERT_TRUE(read_item(R"([7, "k", 1, []])", a, err)) << err.text();
  EXPECT_EQ(a.key, "k");
}

TEST(JsonFields, RecordMessages) {
  // A missing field is reported at the closing '}'. An array of the wrong length reports its
  // count, and a fifth element fails as trailing characters at that element (column 18). null is
  // taken as an absent "key". An integer out of range is an "invalid value", and a fraction is an
  // "invalid type". 18446744073709551616 reads as a float and is printed in shortest exponent
  // form.
  const Bad cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":1,"small":2})", "missing field `data` at line 1 column 18"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"([7, null])", "invalid length 2, expected struct Item with 4 elements at line 1 column 9"},
      {R"([7, null, 1, [], 5])", "trailing characters at line 1 column 18"},
      {R"(5)", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"small":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"key":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"data":[true]})", "invalid type: boolean `true`, expected f32 at line 1 column 13"},
  };
  for (const Bad& c : cases) {
    Item it;
    JsonError err;
    EXPECT_FALSE(read_item(c.text, it, err)) << c.text;
    EXPECT_EQ(err.text(), c.error) << c.text;
  }
}

// An array of f32 read four ways: element by element and by the array
// reader (kept, or only checked), from a whole text and from chunks of a few
// bytes (which take the byte-by-byte number scan). All must agree.
struct F32Read {
  std::vector<float> values;
  std::string error;  // empty on success
};

// A reader of the whole text (chunk 0), or of `source` in chunks of `chunk` bytes.
void open_reader(std::optional<JsonReader>& r, Trickle& source, size_t chunk) {
  // Chunk 0 reads the text in place. Otherwise step is set to chunk, so both the source and the
  // reader's buffer move chunk bytes at a time.
  if (chunk == 0) {
    r.emplace(source.text);
  } else {
    source.step = chunk;
    r.emplace(&Trickle::refill, &source, chunk);
  }
}

F32Read read_f32_array(const std::string& text, size_t chunk, int way) {
  Trickle t{text};
  std::optional<JsonReader> r;
  open_reader(r, t, chunk);
  F32Read out;
  bool ok;
  // Way 0 reads element by element, and way 1 uses the array reader and keeps the values. Way 2
  // passes nullptr, so values are only checked.
  switch (way) {
    case 0:
      ok = read_json_seq(*r, [&](JsonReader& e) {
        float f;
        if (!read_json_f32(e, f)) return false;
        out.values.push_back(f);
        return true;
      });
      break;
    case 1: ok = read_json_f32_seq(*r, &out.values, 1000); break;
    default: ok = read_json_f32_seq(*r, nullptr); break;
  }
  // finish() is run only after a successful read, so trailing text is reported too.
  if (!(ok && r->finish())) out.error = r->error().text();
  return out;
}

TEST(JsonFields, F32IsTheNearestFloatOfTheNumber) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  const Case cases[] = {
      // Just above half-way between 1 and the next float: through a double
      // it would round to exactly half-way, then to even (1.0).
      {"[1.0000000596046447753906250000001]", {std::nextafter(1.0f, 2.0f)}},
      {"[16777217, 18446744073709551615, 123456789012345678901]",
       {16777216.0f, 18446744073709551615.0f, 123456789012345678901.0f}},
      {"[-0, -0.0, 0e5]", {0.0f, -0.0f, 0.0f}},
      {"[3.5e38, -3.5e38, 1e-46, -1e-46, 7.1e-46]",
       {inf, -inf, 0.0f, -0.0f, std::numeric_limits<float>::denorm_min()}},
      {"[ 1E2 ,\n2e+1,-5e-1,0.125]", {100.0f, 20.0f, -0.5f, 0.125f}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {0, 1, 3}) {
      for (int way : {0, 1, 2}) {
        F32Read got = read_f32_array(c.text, chunk, way);
        ASSERT_EQ(got.error, "") << c.text << " chunk " << chunk << " way " << way;
        // Way 2 keeps no values, so only its error is checked.
        if (way == 2) continue;
        ASSERT_EQ(got.values.size(), c.values.size()) << c.text;
        for (size_t i = 0; i < c.values.size(); ++i) {
          // Bit patterns are compared so that -0.0 and 0.0 count as different.
          EXPECT_EQ(std::bit_cast<uint32_t>(got.values[i]), std::bit_cast<uint32_t>(c.values[i]))
              << c.text << " [" << i << "] chunk " << chunk << " way " << way;
        }
      }
    }
  }
}

// Each error must be identical for all three ways and all chunk sizes. "[1.]" fails on the ']' in
// column 4, while "[1." is an EOF at column 3. A wrong-typed element is reported at the end of its
// token. "{}" fails at its first byte.
TEST(JsonFields, F32ArrayErrorsAgreeAcrossReaders) {
  const Bad cases[] = {
      {"[1e400]", "number out of range at line 1 column 7"},
      {"[0.5, -1e309]", "number out of range at line 1 column 13"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.5e+]", "invalid number at line 1 column 7"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"[1,\n true]", "invalid type: boolean `true`, expected f32 at line 2 column 5"},
      {"[\"1\"]", "invalid type: string \"1\", expected f32 at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const Bad& c : cases) {
    for (size_t chunk : {0, 1, 3}) {
      for (int way : {0, 1, 2}) {
        EXPECT_EQ(read_f32_array(c.text, chunk, way).error, c.error) << c.text << " chunk " << chunk << " way " << way;
      }
    }
  }
}

// Member names and skipped strings are scanned in place, several bytes at a
// time; the outcome must not depend on where the special byte falls.
TEST(JsonFields, NamesAndSkippedStringsAgreeWithChunkedReading) {
  // The specials are an invalid UTF-8 byte, a valid two-byte character, a raw control byte, a
  // valid escape, a quote escape, an invalid escape and nothing. k from 0 to 17 shifts where the
  // special falls relative to the multi-byte scan.
  const std::string specials[] = {"\xff", "\xc3\xa9", "\x01", "\\u00e9", "\\\"", "\\x", ""};
  for (size_t k = 0; k < 18; ++k) {
    for (const std::string& special : specials) {
      const std::string name = std::string(k, 'a') + special + "b";
      // The first document puts the name as an unknown member of the record itself. The second
      // puts it as a key and as a string value inside a skipped member.
      const std::string docs[] = {
          "{\"" + name + "\":1,\"id\":1,\"small\":2,\"data\":[]}",
          "{\"extra\":{\"" + name + "\":[\"" + name + "\"]},\"id\":1,\"small\":2,\"data\":[]}",
      };
      for (const std::string& doc : docs) {
        std::string errors[2];
        for (size_t chunk : {0, 1}) {
          Trickle t{doc};
          std::optional<JsonReader> r;
          open_reader(r, t, chunk);
          Item it;
          if (!(read_json_record(*r, "Item", kItemFields, it) && r->finish())) errors[chunk] = r->error().text();
        }
        // errors[i] stays empty on success, so the whole-text and byte-by-byte reads must both
        // succeed, or fail with the same text.
        EXPECT_EQ(errors[0], errors[1]) << doc;
      }
    }
  }
}

TEST(JsonFields, ShortAndLongArrayShapes) {
  // With this shape, a one-element array fills only id. A six-element array still fails, reporting
  // its length.
  JsonRecordShape lenient{true, true};
  Item it;
  JsonReader r1(R"([3])");
  ASSERT_TRUE(read_json_record(r1, "Item", kItemFields, it, lenient));
  EXPECT_EQ(it.id, 3u);
  JsonReader r2(R"([3, null, 1, [], 9, 9])");
  EXPECT_FALSE(read_json_record(r2, "Item", kItemFields, it, lenient));
  EXPECT_EQ(r2.error().message, "invalid length 6, expected fewer elements in array");
}

TEST(JsonFields, NumericKeyMapsAndVariants) {
  auto read_map = [](std::string_view text, std::string& out) {
    JsonReader r(text);
    // Keys must be decimal numbers in quotes within the kJsonU32 range, and each is handed to the
    // callback as a number. Repeated keys all reach it in order, where a record reports a
    // duplicate.
    bool ok = read_json_uint_key_map(r, kJsonU32, [&](uint64_t k, JsonReader& rr) {
      std::string v;
      if (!read_json_string(rr, v)) return false;
      out += std::to_string(k) + "=" + v + ";";
      return true;
    });
    // On failure the output is replaced by the error text, so the cases below compare messages.
    if (!ok) out = r.error().text();
    return ok;
  };
  std::string got;
  EXPECT_TRUE(read_map(R"({"1":"a","10":"b","1":"c"})", got));
  EXPECT_EQ(got, "1=a;10=b;1=c;");
  const Bad cases[] = {
      {R"({"a":"x"})", "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {R"({"1x":"x"})", "expected `\"` at line 1 column 4"},
      {R"({"-1":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
      {R"({"4294967296":"x"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const Bad& c : cases) {
    std::string out;
    EXPECT_FALSE(read_map(c.text, out)) << c.text;
    EXPECT_EQ(out, c.error) << c.text;
  }

  // A variant may be a bare string or an object whose one member names it, and index is set to the
  // name's position. Matching is case-sensitive. The message lists the names, and a list of two is
  // joined by "or".
  static constexpr std::string_view kMetrics[] = {"Cosine", "Euclidean", "DotProduct"};
  static constexpr std::string_view kStates[] = {"Active", "Sealed"};
  size_t index = 9;
  JsonReader v1(R"({"Sealed":null})");
  ASSERT_TRUE(read_json_variant(v1, kStates, "enum FragmentState", index));
  EXPECT_EQ(index, 1u);
  JsonReader v2(R"("cosine")");
  EXPECT_FALSE(read_json_variant(v2, kMetrics, "enum DistanceMetric", index));
  EXPECT_EQ(v2.error().message, "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`");
  JsonReader v3(R"("Open")");
  EXPECT_FALSE(read_json_variant(v3, kStates, "enum FragmentState", index));
  EXPECT_EQ(v3.error().message, "unknown variant `Open`, expected `Active` or `Sealed`");
}

}  // namespace
}  // namespace morvid
