// The JSON forms of breaker entries: the registry document (one member per
// key, each entry's five members in field order, compact) and the reading of
// one entry from an object (any subset of members, unknown ones skipped) or
// an array (up to five values in field order).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "metrics/push/breaker.h"
#include "util/json_value.h"

namespace morvid {

std::string serialize_breaker_registry(const BreakerRegistry& registry);

// The error text of a value that is no readable entry.
std::expected<OtlpCircuitBreakerState, std::string> breaker_state_from_json(const JsonValue& v);
std::expected<OtlpCircuitBreakerState, std::string> parse_breaker_state(std::string_view text);

// A registry document; entries that cannot be read are left out. A leading
// UTF-8 byte-order mark is skipped, and a number beyond the double range
// makes only its entry unreadable.
std::expected<BreakerRegistry, std::string> parse_breaker_registry(std::string_view text);
// The same, reading only the member `only` when it is given.
std::expected<BreakerRegistry, std::string> read_breaker_registry(std::string_view text, const std::string* only);
// One key's entry of a registry document (nothing when absent or unreadable).
std::expected<std::optional<OtlpCircuitBreakerState>, std::string> find_breaker_entry(std::string_view text,
                                                                                      const std::string& key);

// The state file's document as one breaker operation needs it: the key's
// entry, and the members of every other key exactly as they are written
// (those before a fault, when the text is no document), so that a write
// changes the key's own member and nothing else.
struct StateDocument {
  bool document = false;  // the whole text is one JSON object (white space around it, a BOM before it)
  std::optional<OtlpCircuitBreakerState> entry;  // the key's last member, when readable and `document`
  std::vector<std::string_view> others;  // views into the text read
};
StateDocument read_state_document(std::string_view text, const std::string& key);
// Whether the text is a state document at all: one JSON object, of any members.
bool is_state_document(std::string_view text);
// The document with the key's members replaced by `entry` (or removed
// without one); compact, the other members unchanged and in their order.
std::string write_state_document(const StateDocument& doc, const std::string& key,
                                 const std::optional<OtlpCircuitBreakerState>& entry);

}  // namespace morvid
