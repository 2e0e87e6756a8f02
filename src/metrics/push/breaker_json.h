// The JSON forms of breaker entries: the registry document (one member per
// key, each entry's five members in field order, compact) and the reading of
// one entry from an object (any subset of members, unknown ones skipped) or
// an array (up to five values in field order).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "metrics/push/breaker.h"
#include "util/json_value.h"

namespace morvid {

std::string serialize_breaker_registry(const BreakerRegistry& registry);

// The error text of a value that is no readable entry.
std::expected<OtlpCircuitBreakerState, std::string> breaker_state_from_json(const JsonValue& v);
std::expected<OtlpCircuitBreakerState, std::string> parse_breaker_state(std::string_view text);

// A registry document; entries that cannot be read are left out.
std::expected<BreakerRegistry, std::string> parse_breaker_registry(std::string_view text);
// The same, reading only the member `only` when it is given.
std::expected<BreakerRegistry, std::string> read_breaker_registry(std::string_view text, const std::string* only);
// One key's entry of a registry document (nothing when absent or unreadable).
std::expected<std::optional<OtlpCircuitBreakerState>, std::string> find_breaker_entry(std::string_view text,
                                                                                      const std::string& key);

}  // namespace morvid
