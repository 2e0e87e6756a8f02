#include "metrics/push/breaker_json.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

constexpr std::string_view kFields[5] = {"consecutive_failures", "open_until_ms", "half_open_remaining_probes",
                                         "half_open_in_flight", "ewma_error_score"};

std::expected<uint64_t, std::string> unsigned_of(const JsonValue& v, uint64_t max) {
  if (v.kind() != JsonValue::Kind::Number) return std::unexpected("invalid type: expected an unsigned integer");
  const JsonNumber& n = v.as_number();
  if (n.kind != JsonNumber::Kind::Unsigned) return std::unexpected("invalid value: expected an unsigned integer");
  if (n.u > max) return std::unexpected("invalid value: integer out of range");
  return n.u;
}

// Field `i` of the record from `v`.
std::expected<void, std::string> read_field(OtlpCircuitBreakerState& s, size_t i, const JsonValue& v) {
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  switch (i) {
    case 0: {
      auto n = unsigned_of(v, k32);
      if (!n) return std::unexpected(n.error());
      s.consecutive_failures = static_cast<uint32_t>(*n);
      return {};
    }
    case 1: {
      auto n = unsigned_of(v, std::numeric_limits<uint64_t>::max());
      if (!n) return std::unexpected(n.error());
      s.open_until_ms = *n;
      return {};
    }
    case 2: {
      auto n = unsigned_of(v, k32);
      if (!n) return std::unexpected(n.error());
      s.half_open_remaining_probes = static_cast<uint32_t>(*n);
      return {};
    }
    case 3:
      if (v.kind() != JsonValue::Kind::Bool) return std::unexpected("invalid type: expected a boolean");
      s.half_open_in_flight = v.as_bool();
      return {};
    default:
      if (v.kind() != JsonValue::Kind::Number) return std::unexpected("invalid type: expected f64");
      // Only a number beyond the double range, read leniently, is infinite.
      if (!std::isfinite(v.as_number().as_double())) return std::unexpected("number out of range");
      s.ewma_error_score = v.as_number().as_double();
      return {};
  }
}

void write_state(JsonWriter& w, const OtlpCircuitBreakerState& s) {
  w.begin_object();
  w.key(kFields[0]);
  w.unsigned_number(s.consecutive_failures);
  w.key(kFields[1]);
  w.unsigned_number(s.open_until_ms);
  w.key(kFields[2]);
  w.unsigned_number(s.half_open_remaining_probes);
  w.key(kFields[3]);
  w.boolean(s.half_open_in_flight);
  w.key(kFields[4]);
  w.double_number(s.ewma_error_score);  // non-finite: null
  w.end_object();
}

}  // namespace

std::string serialize_breaker_registry(const BreakerRegistry& registry) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  for (const auto& [key, state] : registry) {
    w.key(key);
    write_state(w, state);
  }
  w.end_object();
  return out;
}

std::expected<OtlpCircuitBreakerState, std::string> breaker_state_from_json(const JsonValue& v) {
  OtlpCircuitBreakerState s;
  if (v.kind() == JsonValue::Kind::Array) {
    const auto& items = v.items();
    if (items.size() > 5) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto r = read_field(s, i, items[i]); !r) return std::unexpected(r.error());
    }
    return s;
  }
  if (v.kind() != JsonValue::Kind::Object) return std::unexpected("invalid type: expected struct OtlpCircuitBreakerState");
  bool seen[5] = {};
  for (const auto& [name, value] : v.members()) {
    for (size_t i = 0; i < 5; ++i) {
      if (name != kFields[i]) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
      seen[i] = true;
      if (auto r = read_field(s, i, value); !r) return std::unexpected(r.error());
    }
  }
  return s;
}

std::expected<OtlpCircuitBreakerState, std::string> parse_breaker_state(std::string_view text) {
  JsonValue v;
  JsonError error;
  if (!parse_json(text, v, error)) return std::unexpected(error.text());
  return breaker_state_from_json(v);
}

std::expected<BreakerRegistry, std::string> parse_breaker_registry(std::string_view text) {
  return read_breaker_registry(text, nullptr);
}

std::expected<std::optional<OtlpCircuitBreakerState>, std::string> find_breaker_entry(std::string_view text,
                                                                                      const std::string& key) {
  auto reg = read_breaker_registry(text, &key);
  if (!reg) return std::unexpected(reg.error());
  auto it = reg->find(key);
  if (it == reg->end()) return std::optional<OtlpCircuitBreakerState>();
  return std::optional<OtlpCircuitBreakerState>(it->second);
}

namespace {

// One entry read straight from the reader, with the outcome
// breaker_state_from_json gives for the same value: false for malformed JSON
// (the document fails); `readable` false for a value that is no entry. A
// member given twice counts with its last value, as in a value tree.
bool read_entry(JsonReader& r, OtlpCircuitBreakerState& s, bool& readable, JsonValue& item) {
  s = OtlpCircuitBreakerState{};
  readable = true;
  JsonToken token;
  if (!r.peek_value(token)) return false;
  if (token == JsonToken::Array) {
    if (!r.begin_array()) return false;
    for (size_t i = 0;; ++i) {
      bool more;
      if (!r.next_element(more)) return false;
      if (!more) return true;
      if (i >= 5) {
        readable = false;  // more than five values
        if (!r.skip_value()) return false;
        continue;
      }
      if (!r.read_value(item)) return false;
      if (!read_field(s, i, item)) readable = false;
    }
  }
  if (token != JsonToken::Object) {
    readable = false;
    return r.skip_value();
  }
  bool bad[5] = {};
  if (!r.begin_object()) return false;
  for (;;) {
    bool more;
    if (!r.next_member_raw(more)) return false;
    if (!more) break;
    std::string_view name;
    if (!r.read_key_view(name)) return false;
    size_t i = 0;
    while (i < 5 && kFields[i] != name) ++i;
    if (!r.read_colon()) return false;
    if (i == 5) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (!r.read_value(item)) return false;
    bad[i] = !read_field(s, i, item);
  }
  for (bool b : bad) readable = readable && !b;
  return true;
}

// A UTF-8 byte-order mark some editors put first is no part of the document.
std::string_view without_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

}  // namespace

std::expected<BreakerRegistry, std::string> read_breaker_registry(std::string_view text, const std::string* only) {
  // Member by member: a document of many keys is read in one pass without
  // building value trees, and with `only` the other members are skipped. An
  // entry that cannot be read (a wrong type, a negative count, a number
  // beyond any range) is left out on its own; only malformed JSON fails the
  // whole document.
  JsonReader r(without_bom(text));
  r.allow_number_overflow();
  JsonToken token;
  if (!r.peek_value(token)) return std::unexpected(r.error().text());
  if (token != JsonToken::Object) return std::unexpected("invalid type: expected a map");
  BreakerRegistry out;
  bool more = false;
  std::string_view name;
  std::string key;
  JsonValue item;
  if (!r.begin_object()) return std::unexpected(r.error().text());
  while (r.next_member_raw(more) && more) {
    if (!r.read_key_view(name) || !r.read_colon()) break;
    if (only && name != *only) {
      if (!r.skip_value()) break;
      continue;
    }
    key.assign(name);  // the view does not outlive the next read
    OtlpCircuitBreakerState s;
    bool readable;
    if (!read_entry(r, s, readable, item)) break;
    if (readable) out.insert_or_assign(key, s);
  }
  if (r.failed() || !r.finish()) return std::unexpected(r.error().text());
  return out;
}

namespace {

// The top level of the state document, member by member, at the speed of a
// byte scan: a push reads the whole file once per breaker operation, and
// the file holds one member per collector of every process sharing it. Only
// the key's own entry is read by the JSON reader, strictly; the other
// members are delimited by their structure (strings, brackets) and kept as
// they are, so one malformed value spoils only its own member.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : t_(text) {}

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skip_ws();
    if (i_ == t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    skip_ws();
    return i_ == t_.size();
  }
  size_t pos() const { return i_; }
  bool peek(char c) {
    skip_ws();
    return i_ < t_.size() && t_[i_] == c;
  }

  // At the opening quote: moves past the closing one; `escaped` tells
  // whether the text holds a backslash.
  bool string(bool& escaped) {
    escaped = false;
    size_t j = i_ + 1;
    for (;;) {
      const void* q = std::memchr(t_.data() + j, '"', t_.size() - j);
      if (!q) return false;
      const size_t close = static_cast<size_t>(static_cast<const char*>(q) - t_.data());
      size_t slashes = 0;
      while (close - slashes > i_ + 1 && t_[close - slashes - 1] == '\\') ++slashes;
      escaped = escaped || slashes > 0 || std::memchr(t_.data() + j, '\\', close - j) != nullptr;
      j = close + 1;
      if (slashes % 2 == 0) break;
    }
    i_ = j;
    return true;
  }

  // One value of any kind, by its structure.
  bool value() {
    skip_ws();
    if (i_ == t_.size()) return false;
    bool escaped;
    const char c = t_[i_];
    if (c == '"') return string(escaped);
    if (c != '{' && c != '[') {
      const size_t begin = i_;
      while (i_ < t_.size() && scalar_byte(t_[i_])) ++i_;
      return i_ > begin;
    }
    std::string& open = open_;
    open.clear();
    while (i_ < t_.size()) {
      const char b = t_[i_];
      if (b == '"') {
        if (!string(escaped)) return false;
        continue;
      }
      ++i_;
      if (b == '{' || b == '[') {
        if (open.size() == 128) return false;
        open.push_back(b == '{' ? '}' : ']');
      } else if (b == '}' || b == ']') {
        if (open.empty() || open.back() != b) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
    return false;
  }

 private:
  static bool scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string open_;  // closers of the open containers
};

// The member name `quoted` (quotes included) as text.
std::optional<std::string> name_of(std::string_view quoted) {
  JsonReader r(quoted);
  std::string name;
  if (!r.read_string(name) || !r.finish()) return std::nullopt;
  return name;
}

}  // namespace

StateDocument read_state_document(std::string_view text, const std::string& key) {
  StateDocument doc;
  const std::string_view body = without_bom(text);
  MemberScanner s(body);
  if (!s.take('{')) return doc;
  std::optional<OtlpCircuitBreakerState> entry;
  JsonValue item;
  bool closed = s.take('}');
  while (!closed) {
    if (!s.peek('"')) break;
    const size_t start = s.pos();
    bool escaped;
    if (!s.string(escaped)) break;
    const std::string_view quoted = body.substr(start, s.pos() - start);
    bool mine;
    if (escaped) {
      const auto name = name_of(quoted);
      if (!name) break;
      mine = *name == key;
    } else {
      mine = quoted.substr(1, quoted.size() - 2) == key;
    }
    if (!s.take(':')) break;
    s.skip_ws();
    const size_t value_start = s.pos();
    if (!s.value()) break;
    if (mine) {
      // The later member counts, also when it cannot be read.
      JsonReader r(body.substr(value_start, s.pos() - value_start));
      r.allow_number_overflow();
      OtlpCircuitBreakerState st;
      bool readable = false;
      const bool read = read_entry(r, st, readable, item) && r.finish();
      entry = read && readable ? std::optional(st) : std::nullopt;
    } else {
      doc.others.push_back(body.substr(start, s.pos() - start));
    }
    if (s.take(',')) continue;
    closed = s.take('}');
    if (!closed) break;
  }
  doc.document = closed && s.at_end();
  if (doc.document) doc.entry = entry;
  return doc;
}

bool is_state_document(std::string_view text) { return read_state_document(text, std::string()).document; }

std::string write_state_document(const StateDocument& doc, const std::string& key,
                                 const std::optional<OtlpCircuitBreakerState>& entry) {
  size_t size = 2;
  for (std::string_view m : doc.others) size += m.size() + 1;
  std::string out;
  out.reserve(size + key.size() + 160);
  out += '{';
  for (std::string_view m : doc.others) {
    if (out.size() > 1) out += ',';
    out += m;
  }
  if (entry) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    JsonWriter w(out, JsonLayout::Compact);
    write_state(w, *entry);
  }
  out += '}';
  return out;
}

}  // namespace morvid
