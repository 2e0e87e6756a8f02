// A pull reader of JSON text over a byte source (a whole text, or chunks
// pulled through a refill function), tracking the position for its messages.
//
// Position: line from 1, column from 0; every byte taken from the source
// (looked at or consumed) adds 1 to the column, a line feed adds 1 to the line
// and sets the column to 0. A message carries the position after the last byte
// taken: "expected `,` or `}` at line 3 column 7".
//
// Nesting budget: entering an array or object takes one level and leaving it
// gives it back; entering with one level left fails "recursion limit
// exceeded". With the default budget of 128, 127 levels are accepted.
//
// Errors are sticky: a failed call returns false, error() tells why, and the
// reader must not be used further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_value.h"

namespace morvid {

struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
  bool has_position = false;  // false for a read error of the source

  // The message, followed by " at line {} column {}" when it has a position.
  std::string text() const;
};

// Fills `buf` (capacity `cap`) with the next bytes of a source: returns the
// count, 0 at the end, or -1 after setting *error to the failure's text.
using JsonRefill = std::ptrdiff_t (*)(void* ctx, char* buf, size_t cap, std::string* error);

// The kind of the next value, told by its first byte.
enum class JsonToken : uint8_t { Null, True, False, Number, String, Array, Object, Invalid };

class JsonReader {
 public:
  static constexpr uint32_t kDefaultDepth = 128;
  static constexpr size_t kDefaultChunk = 8192;

  // Reads a text held by the caller for the reader's lifetime.
  explicit JsonReader(std::string_view text, uint32_t depth_budget = kDefaultDepth);
  // Reads a source through a buffer of `chunk` bytes.
  JsonReader(JsonRefill source, void* ctx, size_t chunk = kDefaultChunk,
             uint32_t depth_budget = kDefaultDepth);
  // The buffer position points into the reader's own storage.
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // --- Values -------------------------------------------------------------
  // Skips white space and tells the next value's kind without consuming it.
  // End of input fails "EOF while parsing a value".
  bool peek_value(JsonToken& token);
  bool read_null();
  bool read_bool(bool& b);
  bool read_number(JsonNumber& n);
  // A number as the nearest 32-bit float, converted from its text in one
  // rounding; magnitudes beyond the float range become infinities (beyond
  // the double range the number fails "number out of range", as everywhere).
  bool read_float32(float& f);
  // An array of numbers read as read_float32 reads them, appended to `*out`;
  // without `out` they are only checked. An element that is no number fails
  // "invalid type: ..., expected {element_type}". `size_hint` (a count the
  // document claims) reserves room, but never more than the input can hold.
  bool read_float32_array(std::vector<float>* out, size_t size_hint, std::string_view element_type);
  bool read_string(std::string& s);
  // Reads any value into a tree (nesting counted against the budget).
  bool read_value(JsonValue& v);
  // Reads a value and throws it away (it must still be valid).
  bool skip_value();

  // --- Containers ---------------------------------------------------------
  // begin_* consume the opening bracket (taking a nesting level); then call
  // next_* before each element: it reports whether one follows and, at the
  // end, consumes the closing bracket and gives the level back.
  bool begin_array();
  bool next_element(bool& more);
  // For a fixed number of elements read without next_element's end check:
  // consumes the closing bracket after them, failing "trailing characters"
  // when more elements follow.
  bool end_array_exact();
  bool begin_object();
  // When a member follows, its name is read into `name` and the colon consumed.
  bool next_member(bool& more, std::string& name);
  // Like next_member, but leaves the cursor on the member name's opening quote
  // so that the caller can read the name with read_key_number; then call
  // read_colon.
  bool next_member_raw(bool& more);
  // A member name holding an integer in decimal: "expected key to be a number
  // in quotes" when it does not start with a digit or '-', "expected `\"`"
  // when the number is not followed at once by the closing quote.
  bool read_key_number(JsonNumber& n);
  bool read_key_string(std::string& name);
  // The same, as a view valid until the next call on the reader.
  bool read_key_view(std::string_view& name);
  bool read_colon();
  // An upper bound on the values left to read when each takes at least
  // `min_bytes` bytes: what the buffer holds (for a text, the rest of it).
  size_t values_left(size_t min_bytes) const { return (end_ - pos_) / min_bytes; }

  // After the top-level value: only white space may follow ("trailing characters").
  bool finish();

  // Numbers beyond the double range read as infinities of their sign instead
  // of failing "number out of range": for documents whose entries are judged
  // one by one, where such a number makes its entry unreadable, not the whole.
  void allow_number_overflow() { overflow_to_infinity_ = true; }
  // The offset in the input of the next byte not yet consumed.
  uint64_t offset() const { return base_ + pos_; }

  // --- Errors -------------------------------------------------------------
  // Fails with `message` at the current position.
  bool fail(std::string message);
  // "invalid type: {found}, expected {expected}" for the next value; numbers,
  // strings and literals are consumed to describe them, containers are not.
  bool fail_invalid_type(std::string_view expected);
  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }

 private:
  // Next byte without consuming it, or -1 at the end (or after a read error).
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    peeked_ = true;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  void bump() {
    ++pos_;
    peeked_ = false;
  }
  bool refill();
  int skip_ws();
  bool enter();
  void leave() { ++depth_left_; }
  bool expect_literal(std::string_view rest);
  // A number's text: its digits, point and exponent, without the sign.
  struct NumberText {
    std::string_view text;
    size_t int_digits = 0;  // digits before the point or exponent
    bool negative = false;
    bool is_float = false;  // has a fraction or an exponent
    bool has_exponent = false;
  };
  bool scan_number(bool negative, NumberText& t);
  bool scan_number_in_place(NumberText& t);
  bool number_of(const NumberText& t, JsonNumber& n);
  bool float32_of(const NumberText& t, float& f);
  bool check_number(const NumberText& t);
  bool parse_number_after_sign(bool negative, JsonNumber& n);
  bool skip_scalar(JsonToken t);
  bool parse_string_body(std::string& s);
  bool string_body_view(std::string_view& s);
  bool parse_escape(std::string& s);
  bool read_hex4(uint32_t& v);
  bool read_value_at(JsonValue& v, JsonToken t);
  bool container_end(int close, bool is_object, bool& more);

  std::string_view text_;  // for a text source
  JsonRefill refill_ = nullptr;
  void* ctx_ = nullptr;
  std::vector<char> storage_;  // chunk buffer of a refilled source
  const char* buf_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;          // absolute offset of buf_[0]
  bool peeked_ = false;        // buf_[pos_] has been looked at
  bool at_eof_ = false;
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;    // absolute offset just after the last line feed consumed
  uint32_t depth_left_;
  bool first_ = false;         // the innermost open container has no element yet
  bool failed_ = false;
  bool overflow_to_infinity_ = false;
  JsonError error_;
  std::string scratch_;  // a number's text when it spans buffer refills
  std::string skipped_;  // strings read only to be checked, or a key with escapes
  std::vector<bool> skip_open_;  // skip_value's open containers
};

// Whole-document conveniences: one value, white space around it, nothing else.
bool parse_json(std::string_view text, JsonValue& out, JsonError& error);

// The description of a found value in "invalid type"/"invalid value" messages.
std::string describe_json_number(const JsonNumber& n);  // "integer `5`", "floating point `1.5`"
// "string \"abc\""; past 64 bytes the text is cut: "string \"abc\"... (70 bytes)".
std::string describe_json_string(std::string_view s);

}  // namespace morvid
