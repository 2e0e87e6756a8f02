/*
 * Pulls JSON from either one whole string or chunks that a refill callback writes into storage_,
 * moving a cursor (buf_, pos_, end_) over the current buffer while base_, line_ and line_start_
 * keep absolute positions for messages. Callers first classify the next value with peek_value and
 * then call the reader for that kind. Numbers and key strings are used in place when they lie
 * wholly in the buffer and are otherwise collected byte by byte across refills. Containers share
 * one first_ flag for comma handling and draw on a depth budget through enter and leave. The first
 * failure is kept with its line and column, and every later call just returns false.
 */
#include "util/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/json_writer.h"
#include "util/utf8.h"

namespace morvid {

// Refill errors are stored without a position, so they print as the bare message.
std::string JsonError::text() const {
  if (!has_position) return message;
  std::string out = message;
  out.append(" at line ");
  append_json_unsigned(out, line);
  out.append(" column ");
  append_json_unsigned(out, column);
  return out;
}

// The kind picks the wording, e.g. a Float 1.5 gives "floating point `1.5`" and an integer -1
// gives "integer `-1`".
std::string describe_json_number(const JsonNumber& n) {
  std::string out = n.kind == JsonNumber::Kind::Float ? "floating point `" : "integer `";
  append_json_number(out, n);
  out.push_back('`');
  return out;
}

std::string describe_json_string(std::string_view s) {
  // A message names the value found, it does not carry it: a long one is cut
  // (at a character boundary) and its length given.
  constexpr size_t kShown = 64;
  std::string out = "string ";
  if (s.size() <= kShown) {
    append_json_string(out, s);
    return out;
  }
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  append_json_string(out, s.substr(0, cut));
  out += "... (";
  append_json_unsigned(out, s.size());
  out += " bytes)";
  return out;
}

JsonReader::JsonReader(std::string_view text, uint32_t depth_budget)
    : text_(text), buf_(text.data()), end_(text.size()), depth_left_(depth_budget) {}

// storage_ has at least one byte, so each refill call has room to write.
JsonReader::JsonReader(JsonRefill source, void* ctx, size_t chunk, uint32_t depth_budget)
    : refill_(source), ctx_(ctx), storage_(chunk == 0 ? 1 : chunk), buf_(storage_.data()),
      depth_left_(depth_budget) {}

// Once at_eof_ is set, the source is never called again. A return of zero is a plain end of input.
// A negative return also stores the callback's text as a position-less error, unless an earlier
// failure already stands.
bool JsonReader::refill() {
  if (at_eof_ || refill_ == nullptr) {
    at_eof_ = true;
    return false;
  }
  std::string err;
  std::ptrdiff_t n = refill_(ctx_, storage_.data(), storage_.size(), &err);
  if (n <= 0) {
    at_eof_ = true;
    if (n < 0 && !failed_) {
      failed_ = true;
      error_ = JsonError{std::move(err), 0, 0, false};
    }
    return false;
  }
  // base_ adds up the lengths of the buffers already passed, so base_ + pos_ stays the absolute
  // offset that line_start_ and fail use.
  base_ += end_;
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  return true;
}

// Only the first failure is recorded, so an error caused by an earlier one cannot replace the
// message the user should see.
bool JsonReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  uint64_t abs = base_ + pos_;
  uint64_t line = line_;
  uint64_t column;
  // When the byte at pos_ has been looked at, the error points at it with a 1-based column:
  // line_start_ 10 and offset 14 give column 5. If that byte is a newline, the error moves to the
  // next line at column 0. Otherwise the column counts the bytes consumed on the line.
  if (peeked_ && pos_ < end_) {
    if (buf_[pos_] == '\n') {
      ++line;
      column = 0;
    } else {
      column = abs + 1 - line_start_;
    }
  } else {
    column = abs - line_start_;
  }
  error_ = JsonError{std::move(message), line, column, true};
  return false;
}

// Returns the next byte that is not whitespace without consuming it, or -1 when input is
// exhausted. That includes a failed refill, which callers tell apart by failed_.
int JsonReader::skip_ws() {
  for (;;) {
    while (pos_ < end_) {
      const char c = buf_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        // line_start_ is an absolute offset, so it stays right after later refills reset pos_.
        line_start_ = base_ + pos_;
      } else {
        peeked_ = true;
        return static_cast<unsigned char>(c);
      }
    }
    peeked_ = false;
    if (!refill()) return -1;
  }
}

// With a budget of N, N-1 nested containers are admitted. The count is given back when
// container_end or end_array_exact consumes the closing bracket.
bool JsonReader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail("recursion limit exceeded");
  }
  return true;
}

// Only running out of input fails here. A byte that starts no value still returns true as Invalid,
// and the caller chooses the message.
bool JsonReader::peek_value(JsonToken& token) {
  int c = skip_ws();
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case 'n': token = JsonToken::Null; return true;
    case 't': token = JsonToken::True; return true;
    case 'f': token = JsonToken::False; return true;
    case '"': token = JsonToken::String; return true;
    case '[': token = JsonToken::Array; return true;
    case '{': token = JsonToken::Object; return true;
    default:
      token = (c == '-' || (c >= '0' && c <= '9')) ? JsonToken::Number : JsonToken::Invalid;
      return true;
  }
}

// Checks the rest of a keyword after its first letter was consumed: "nul" at the end of input
// reports EOF, and "nulx" reports "expected ident".
bool JsonReader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    int c = peek();
    if (c == -1) return fail("EOF while parsing a value");
    if (c != static_cast<unsigned char>(want)) return fail("expected ident");
    bump();
  }
  return true;
}

bool JsonReader::read_null() {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Null) return fail_invalid_type("unit");
  bump();
  return expect_literal("ull");
}

bool JsonReader::read_bool(bool& b) {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t == JsonToken::True) {
    bump();
    b = true;
    return expect_literal("rue");
  }
  if (t == JsonToken::False) {
    bump();
    b = false;
    return expect_literal("alse");
  }
  return fail_invalid_type("a boolean");
}

bool JsonReader::read_number(JsonNumber& n) {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Number) return fail_invalid_type("a number");
  // The sign is consumed here and passed on separately, so NumberText::text never contains it.
  int c = peek();
  bool negative = c == '-';
  if (negative) bump();
  return parse_number_after_sign(negative, n);
}

// Converts the text straight to float, without making a JsonNumber first.
bool JsonReader::read_float32(float& f) {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Number) return fail_invalid_type("a number");
  bool negative = peek() == '-';
  if (negative) bump();
  NumberText text;
  if (!scan_number(negative, text)) return false;
  return float32_of(text, f);
}

static bool is_digit(int c) { return c >= '0' && c <= '9'; }

// For a number text "[-]digits[.digits][(e|E)[+-]digits]" with a non-zero
// digit: the power of ten of its leading non-zero digit.
static long long leading_exponent(std::string_view text) {
  // Worked examples: "123e2" has its leading digit at index 0 with int_end 3, giving 2 + 2 = 4.
  // "0.00012e3" finds '1' four places after the dot, giving -4 + 3 = -1, matching 0.12.
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), exp10);
    // An exponent too large for long long is clamped to ±2^40, which still decides overflow or
    // underflow correctly.
    if (r.ec == std::errc::result_out_of_range) exp10 = digits[0] == '-' ? -(1LL << 40) : (1LL << 40);
  }
  size_t dot = mantissa.find('.');
  size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
  size_t int_start = (!mantissa.empty() && mantissa[0] == '-') ? 1 : 0;
  for (size_t i = int_start; i < int_end; ++i) {
    if (mantissa[i] != '0') return static_cast<long long>(int_end - i - 1) + exp10;
  }
  for (size_t i = int_end + 1; i < mantissa.size(); ++i) {
    if (mantissa[i] != '0') return -static_cast<long long>(i - int_end) + exp10;
  }
  return exp10;
}

// Decimal digits as an integer; false when it exceeds 64 bits.
static bool decimal_u64(std::string_view digits, uint64_t& out) {
  uint64_t m = 0;
  if (digits.size() < 20) {  // at most 19 digits always fit
    for (char ch : digits) m = m * 10 + static_cast<unsigned>(ch - '0');
    out = m;
    return true;
  }
  // With twenty or more digits, each step first checks that m*10+d stays within UINT64_MAX. So
  // "18446744073709551615" fits and "18446744073709551616" returns false.
  for (char ch : digits) {
    unsigned d = static_cast<unsigned>(ch - '0');
    if (m > (UINT64_MAX - d) / 10) return false;
    m = m * 10 + d;
  }
  out = m;
  return true;
}

// The common case: the whole number lies in the buffer. Consumes nothing and
// returns false when it does not, or when it breaks the grammar (the
// byte-by-byte scan then finds the same end and reports the error).
bool JsonReader::scan_number_in_place(NumberText& t) {
  const char* const begin = buf_ + pos_;
  const char* const end = buf_ + end_;
  const char* p = begin;
  // The sign is already consumed, so the first byte must be a digit.
  if (p == end || !is_digit(*p)) return false;
  if (*p == '0') {
    ++p;
    // A leading zero followed by a digit, as in "01", is left to the slow path, which fails with
    // "invalid number".
    if (p != end && is_digit(*p)) return false;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  // int_digits counts only the digits before any dot or exponent.
  t.int_digits = static_cast<size_t>(p - begin);
  t.is_float = false;
  t.has_exponent = false;
  if (p != end && *p == '.') {
    ++p;
    // "1." and "1.e5" need a digit after the dot, so they go to the slow path too.
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    t.is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    t.is_float = true;
    t.has_exponent = true;
  }
  // In a chunk of a longer source the number may go on in the next chunk.
  if (p == end && refill_ != nullptr) return false;
  t.text = std::string_view(begin, static_cast<size_t>(p - begin));
  pos_ += t.text.size();
  peeked_ = pos_ < end_;  // the byte after the number has been looked at
  return true;
}

// t.text views either the buffer or scratch_, so it is valid only until the next scan or refill.
bool JsonReader::scan_number(bool negative, NumberText& t) {
  t.negative = negative;
  if (scan_number_in_place(t)) return true;
  // Byte by byte across refills, the text collected in scratch_.
  scratch_.clear();
  int c = peek();
  // Copies and consumes digits across refills, leaving c on the first byte that is not a digit.
  const auto take_digits = [&] {
    while (is_digit(c)) {
      scratch_.push_back(static_cast<char>(c));
      bump();
      c = peek();
    }
  };
  // A sign with nothing after it gives the EOF message, and a sign followed by any non-digit gives
  // "invalid number".
  if (c == -1) return fail("EOF while parsing a value");
  if (!is_digit(c)) return fail("invalid number");
  if (c == '0') {
    scratch_.push_back('0');
    bump();
    if (is_digit(peek())) return fail("invalid number");
  } else {
    take_digits();
  }
  t.int_digits = scratch_.size();
  t.is_float = false;
  t.has_exponent = false;
  c = peek();
  if (c == '.') {
    t.is_float = true;
    scratch_.push_back('.');
    bump();
    c = peek();
    if (c == -1) return fail("EOF while parsing a value");
    if (!is_digit(c)) return fail("invalid number");
    take_digits();
  }
  if (c == 'e' || c == 'E') {
    t.is_float = true;
    t.has_exponent = true;
    // 'E' is stored as 'e', which from_chars reads the same way.
    scratch_.push_back('e');
    bump();
    c = peek();
    if (c == '+' || c == '-') {
      scratch_.push_back(static_cast<char>(c));
      bump();
      c = peek();
    }
    if (c == -1) return fail("EOF while parsing a value");
    if (!is_digit(c)) return fail("invalid number");
    take_digits();
  }
  if (failed_) return false;  // a read error while looking past the number
  t.text = scratch_;
  return true;
}

// Exact integers come first: "42" is unsigned 42 and "-42" is signed -42. For
// "-9223372036854775808" the mantissa is 2^63, and 0 - mantissa wraps to 2^63, which converts to
// INT64_MIN. "-0" is a signed integer zero. A fraction or exponent, a larger negative, or more
// than u64 holds goes through double.
bool JsonReader::number_of(const NumberText& t, JsonNumber& n) {
  uint64_t mantissa;
  if (!t.is_float && decimal_u64(t.text, mantissa)) {
    if (!t.negative) {
      n = JsonNumber::of_unsigned(mantissa);
      return true;
    }
    if (mantissa <= uint64_t{1} << 63) {
      n = JsonNumber::of_signed(static_cast<int64_t>(0 - mantissa));
      return true;
    }
  }
  double v = 0.0;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as a zero of the number's sign.
    // Which one: the decimal exponent of the leading non-zero digit.
    if (leading_exponent(t.text) <= 0) {
      v = 0.0;
    } else if (overflow_to_infinity_) {
      v = std::numeric_limits<double>::infinity();
    } else {
      return fail("number out of range");
    }
  }
  // The sign is applied after conversion, so "-1e-400" becomes -0.0.
  n = JsonNumber::of_float(t.negative ? -v : v);
  return true;
}

bool JsonReader::float32_of(const NumberText& t, float& f) {
  uint64_t mantissa;
  if (!t.is_float && decimal_u64(t.text, mantissa)) {
    // An integer converts in one rounding; "-0" is an integer zero.
    if (!t.negative) {
      f = static_cast<float>(mantissa);
      return true;
    }
    if (mantissa <= uint64_t{1} << 63) {
      f = static_cast<float>(static_cast<int64_t>(0 - mantissa));
      return true;
    }
  }
  // From the decimal text straight to float: through a double, a value close
  // to half-way between two floats could be rounded twice.
  float v = 0.0f;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // A magnitude beyond float but within double, such as "1e39", becomes infinity. One beyond
    // double too, such as "1e400", always fails here, whatever overflow_to_infinity_ says.
    if (leading_exponent(t.text) > 0) {
      double d = 0.0;
      auto rd = std::from_chars(t.text.data(), t.text.data() + t.text.size(), d);
      if (rd.ec == std::errc::result_out_of_range) return fail("number out of range");
      v = std::numeric_limits<float>::infinity();
    } else {
      v = 0.0f;
    }
  }
  f = t.negative ? -v : v;
  return true;
}

// What number_of would check, without converting when nothing can fail:
// only a number with an exponent or hundreds of digits can exceed the double
// range.
bool JsonReader::check_number(const NumberText& t) {
  // Without an exponent, fewer than 300 characters keep the integer part below 10^300 and any
  // fraction's first non-zero digit above 10^-300. Both lie inside double's range.
  if (!t.has_exponent && t.text.size() < 300) return true;
  JsonNumber n;
  return number_of(t, n);
}

bool JsonReader::read_float32_array(std::vector<float>* out, size_t size_hint, std::string_view element_type) {
  if (!begin_array()) return false;
  // Each element takes at least two bytes, so a size_hint larger than the remaining input could
  // hold is not reserved in full.
  if (out) out->reserve(out->size() + std::min(size_hint, values_left(2)));  // "0," at least
  for (;;) {
    bool more;
    // container_end leaves the element's first byte already looked at, which the peek below relies
    // on.
    if (!container_end(']', false, more)) return false;
    if (!more) return true;
    const int c = peek();  // the element's first byte, already looked at
    const bool negative = c == '-';
    // A non-number element such as true or "1" fails, describing the value found against
    // element_type.
    if (!negative && !is_digit(c)) return fail_invalid_type(element_type);
    if (negative) bump();
    NumberText t;
    if (!scan_number(negative, t)) return false;
    if (out) {
      float f;
      if (!float32_of(t, f)) return false;
      out->push_back(f);
    } else if (!check_number(t)) {
      return false;
    }
  }
}

bool JsonReader::parse_number_after_sign(bool negative, JsonNumber& n) {
  NumberText t;
  return scan_number(negative, t) && number_of(t, n);
}

// Four hex digits in either case, most significant first: "00e9" gives 0xE9. Any other byte fails
// with "invalid escape".
bool JsonReader::read_hex4(uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    int c = peek();
    if (c == -1) return fail("EOF while parsing a string");
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return fail("invalid escape");
    bump();
    v = v * 16 + d;
  }
  return true;
}

// One to four bytes chosen by range: 0xE9 becomes C3 A9.
static void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool JsonReader::parse_escape(std::string& s) {
  int c = peek();
  if (c == -1) return fail("EOF while parsing a string");
  switch (c) {
    case '"': s.push_back('"'); break;
    case '\\': s.push_back('\\'); break;
    case '/': s.push_back('/'); break;
    case 'b': s.push_back('\b'); break;
    case 'f': s.push_back('\f'); break;
    case 'n': s.push_back('\n'); break;
    case 'r': s.push_back('\r'); break;
    case 't': s.push_back('\t'); break;
    case 'u': {
      bump();
      uint32_t cp;
      if (!read_hex4(cp)) return false;
      // A low surrogate with no high one before it is rejected.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed at once by an escaped low one.
        int c1 = peek();
        if (c1 == -1) return fail("EOF while parsing a string");
        if (c1 != '\\') return fail("unexpected end of hex escape");
        bump();
        int c2 = peek();
        if (c2 == -1) return fail("EOF while parsing a string");
        if (c2 != 'u') return fail("unexpected end of hex escape");
        bump();
        uint32_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(s, cp);
      return true;
    }
    default: return fail("invalid escape");
  }
  bump();
  return true;
}

// After the opening quote: the text up to and including the closing quote.
bool JsonReader::parse_string_body(std::string& s) {
  // s is cleared because callers reuse the same string across calls.
  s.clear();
  for (;;) {
    if (pos_ == end_ && !refill()) {
      if (failed_) return false;
      return fail("EOF while parsing a string");
    }
    // Copy the longest run of plain bytes in the buffer at once.
    size_t start = pos_;
    size_t i = pos_;
    while (i < end_) {
      unsigned char c = static_cast<unsigned char>(buf_[i]);
      // The run stops at a quote, a backslash or a raw control byte. Bytes at 0x80 and above are
      // copied as they are and validated at the end.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    s.append(buf_ + start, i - start);
    pos_ = i;
    peeked_ = false;
    // The run reached the buffer's end, so nothing past it was examined. The next iteration
    // refills.
    if (i == end_) continue;
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    peeked_ = true;
    if (c == '"') {
      bump();
      break;
    }
    if (c == '\\') {
      bump();
      if (!parse_escape(s)) return false;
      continue;
    }
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Validation waits for the whole string, so a multi-byte character split by a refill, or one
  // built from escapes, is judged whole.
  if (!is_valid_utf8(s)) return fail("invalid unicode code point");
  return true;
}

bool JsonReader::read_string(std::string& s) {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::String) return fail_invalid_type("a string");
  bump();
  return parse_string_body(s);
}

bool JsonReader::begin_array() {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Array) return fail_invalid_type("a sequence");
  // enter runs before the bracket is consumed, so a depth failure points at the bracket. first_
  // tells the next container_end that no comma comes before the first element.
  if (!enter()) return false;
  bump();
  first_ = true;
  return true;
}

bool JsonReader::begin_object() {
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Object) return fail_invalid_type("a map");
  if (!enter()) return false;
  bump();
  first_ = true;
  return true;
}

// The separator logic shared by arrays and objects: the closing bracket, a
// comma between elements, or the first element. Leaves the cursor on the
// element's first byte.
bool JsonReader::container_end(int close, bool is_object, bool& more) {
  // first_ is a single flag, not one per level. It is true only between opening a container and
  // its first container_end, and closing any container clears it so the enclosing one expects a
  // comma. Examples: "[1,]" gives "trailing comma", "[1 2]" gives "expected `,` or `]`" and
  // "{1:2}" gives "key must be a string".
  int c = skip_ws();
  if (c == close) {
    bump();
    leave();
    first_ = false;
    more = false;
    return true;
  }
  if (c == -1) {
    // A refill error already recorded keeps its own message instead of an EOF one.
    if (failed_) return false;
    return fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
  }
  if (c == ',' && !first_) {
    bump();
    c = skip_ws();
  } else if (first_) {
    first_ = false;
  } else {
    return fail(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
  }
  if (c == close) return fail("trailing comma");
  if (c == -1) {
    if (failed_) return false;
    return fail("EOF while parsing a value");
  }
  // Only the key's opening quote is checked; the caller reads the key.
  if (is_object && c != '"') return fail("key must be a string");
  more = true;
  return true;
}

bool JsonReader::next_element(bool& more) { return container_end(']', false, more); }

// Closes an array that must have no further elements. With two expected, "[1,2,]" gives "trailing
// comma" and "[1,2,3]" gives "trailing characters".
bool JsonReader::end_array_exact() {
  int c = skip_ws();
  if (c == ']') {
    bump();
    leave();
    first_ = false;
    return true;
  }
  if (c == -1) {
    if (failed_) return false;
    return fail("EOF while parsing a list");
  }
  if (c == ',') {
    bump();
    if (skip_ws() == ']') return fail("trailing comma");
  }
  return fail("trailing characters");
}

bool JsonReader::next_member_raw(bool& more) { return container_end('}', true, more); }

bool JsonReader::read_colon() {
  int c = skip_ws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c == -1) {
    if (failed_) return false;
    return fail("EOF while parsing an object");
  }
  return fail("expected `:`");
}

bool JsonReader::read_key_string(std::string& name) {
  // Valid only right after next_member_raw reported more, with the cursor on the quote.
  bump();  // the opening quote, seen by next_member_raw
  return parse_string_body(name);
}

// After the opening quote: a string without escapes that lies in the buffer
// is used in place; any other goes through parse_string_body into skipped_.
bool JsonReader::string_body_view(std::string_view& s) {
  // A view into the buffer lasts only until the next refill. A view of skipped_ lasts until the
  // next string that falls back.
  const char* const begin = buf_ + pos_;
  const char* p = begin;
  const char* const end = buf_ + end_;
  uint64_t high = 0;  // bit 7 of a byte: a byte above ASCII was passed
  // Eight bytes at a time while none of them ends the plain run.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    // Per lane, (b - 0x20) & ~b has bit 7 set exactly when b < 0x20, and borrows come only from
    // such lanes. XOR turns quote and backslash bytes into zero, and (x - ones) & ~x flags a zero
    // byte. Any flag stops the 8-byte loop, and the byte loop then finds the exact spot.
    const uint64_t control = (v - kOnes * 0x20) & ~v;  // a byte below 0x20
    const uint64_t zero = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((control | zero) & kHighs) break;
    // Bit 7 in any lane marks a byte of 0x80 or above, the only case that needs UTF-8 validation.
    high |= v;
    p += 8;
  }
  while (p != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
    ++p;
  }
  if (p != end && *p == '"') {
    pos_ += static_cast<size_t>(p - begin) + 1;
    peeked_ = false;
    s = std::string_view(begin, static_cast<size_t>(p - begin));
    if ((high & kHighs) && !is_valid_utf8(s)) return fail("invalid unicode code point");
    return true;
  }
  // An escape, a control byte or the buffer's end came before the quote. pos_ has not moved, so
  // the slow path decodes from the string's start into skipped_.
  if (!parse_string_body(skipped_)) return false;
  s = skipped_;
  return true;
}

bool JsonReader::read_key_view(std::string_view& name) {
  bump();  // the opening quote, seen by next_member_raw
  return string_body_view(name);
}

bool JsonReader::next_member(bool& more, std::string& name) {
  if (!next_member_raw(more)) return false;
  if (!more) return true;
  return read_key_string(name) && read_colon();
}

// "\"42\"" gives 42. "\"a\"" fails with the key message, and "\"4 \"" fails with "expected `\"`",
// since nothing may stand between the number and the quote.
bool JsonReader::read_key_number(JsonNumber& n) {
  bump();  // the opening quote
  int c = peek();
  if (c == -1) {
    if (failed_) return false;
    return fail("EOF while parsing a value");
  }
  if (c != '-' && !is_digit(c)) return fail("invalid value: expected key to be a number in quotes");
  bool negative = c == '-';
  if (negative) bump();
  if (!parse_number_after_sign(negative, n)) return false;
  c = peek();
  if (c != '"') {
    if (c == -1 && failed_) return false;
    return fail("expected `\"`");
  }
  bump();
  return true;
}

bool JsonReader::finish() {
  int c = skip_ws();
  // Only whitespace may follow the value, and a refill error at the very end still fails.
  if (c == -1) return !failed_;
  return fail("trailing characters");
}

// The offending scalar is consumed so it can be described, as in "invalid type: floating point
// `1.5`, expected a string". A malformed scalar fails with its own message first, and that message
// stays. Arrays and objects are named without being read.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  JsonToken t;
  if (!peek_value(t)) return false;
  std::string found;
  switch (t) {
    case JsonToken::Null:
      bump();
      if (!expect_literal("ull")) return false;
      found = "null";
      break;
    case JsonToken::True:
    case JsonToken::False: {
      bool b = t == JsonToken::True;
      bump();
      if (!expect_literal(b ? "rue" : "alse")) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonToken::Number: {
      JsonNumber n;
      bool negative = peek() == '-';
      if (negative) bump();
      if (!parse_number_after_sign(negative, n)) return false;
      found = describe_json_number(n);
      break;
    }
    case JsonToken::String: {
      bump();
      std::string s;
      if (!parse_string_body(s)) return false;
      found = describe_json_string(s);
      break;
    }
    case JsonToken::Array: found = "sequence"; break;
    case JsonToken::Object: found = "map"; break;
    case JsonToken::Invalid: return fail("expected value");
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fail(std::move(msg));
}

// Nested values recurse through read_value, with every container costing one unit of the depth
// budget.
bool JsonReader::read_value_at(JsonValue& v, JsonToken t) {
  switch (t) {
    case JsonToken::Null:
      bump();
      v = JsonValue::null();
      return expect_literal("ull");
    case JsonToken::True:
      bump();
      v = JsonValue::boolean(true);
      return expect_literal("rue");
    case JsonToken::False:
      bump();
      v = JsonValue::boolean(false);
      return expect_literal("alse");
    case JsonToken::Number: {
      JsonNumber n;
      bool negative = peek() == '-';
      if (negative) bump();
      if (!parse_number_after_sign(negative, n)) return false;
      v = JsonValue::number(n);
      return true;
    }
    case JsonToken::String: {
      bump();
      std::string s;
      if (!parse_string_body(s)) return false;
      v = JsonValue::string(std::move(s));
      return true;
    }
    case JsonToken::Array: {
      if (!enter()) return false;
      bump();
      first_ = true;
      v = JsonValue::array();
      for (;;) {
        bool more;
        if (!next_element(more)) return false;
        if (!more) return true;
        JsonValue item;
        if (!read_value(item)) return false;
        v.push_back(std::move(item));
      }
    }
    case JsonToken::Object: {
      if (!enter()) return false;
      bump();
      first_ = true;
      v = JsonValue::object();
      std::string name;
      for (;;) {
        bool more;
        if (!next_member(more, name)) return false;
        if (!more) return true;
        JsonValue item;
        if (!read_value(item)) return false;
        v.set(std::move(name), std::move(item));
      }
    }
    case JsonToken::Invalid: return fail("expected value");
  }
  return false;
}

bool JsonReader::read_value(JsonValue& v) {
  JsonToken t;
  if (!peek_value(t)) return false;
  return read_value_at(v, t);
}

// A scalar checked as read_value_at checks it, without building it.
bool JsonReader::skip_scalar(JsonToken t) {
  switch (t) {
    case JsonToken::Null:
      bump();
      return expect_literal("ull");
    case JsonToken::True:
      bump();
      return expect_literal("rue");
    case JsonToken::False:
      bump();
      return expect_literal("alse");
    case JsonToken::Number: {
      bool negative = peek() == '-';
      if (negative) bump();
      NumberText text;
      return scan_number(negative, text) && check_number(text);
    }
    case JsonToken::String: {
      bump();
      std::string_view ignored;
      return string_body_view(ignored);
    }
    case JsonToken::Array:
    case JsonToken::Object:
    case JsonToken::Invalid: break;
  }
  return fail("expected value");
}

bool JsonReader::skip_value() {
  // Iterative, so that skipping needs no stack beyond the budget's bookkeeping.
  JsonToken t;
  if (!peek_value(t)) return false;
  if (t != JsonToken::Array && t != JsonToken::Object) return skip_scalar(t);
  // A member vector, so its capacity carries over between calls. enter still applies to each
  // container opened.
  std::vector<bool>& open = skip_open_;  // true for an object
  open.clear();
  for (;;) {
    if (t == JsonToken::Array || t == JsonToken::Object) {
      if (!enter()) return false;
      bump();
      first_ = true;
      open.push_back(t == JsonToken::Object);
    } else {
      if (!skip_scalar(t)) return false;
    }
    // Close finished containers, then position on the next value.
    for (;;) {
      if (open.empty()) return true;
      bool more;
      if (open.back()) {
        std::string_view name;
        if (!next_member_raw(more)) return false;
        // For an object, the key and colon are consumed so that peek_value next sees the member's
        // value.
        if (more && !(read_key_view(name) && read_colon())) return false;
      } else {
        if (!next_element(more)) return false;
      }
      if (more) break;
      open.pop_back();
    }
    if (!peek_value(t)) return false;
  }
}

// Any non-whitespace after the value fails. error is written only on failure.
bool parse_json(std::string_view text, JsonValue& out, JsonError& error) {
  JsonReader r(text);
  if (r.read_value(out) && r.finish()) return true;
  error = r.error();
  return false;
}

}  // namespace morvid
