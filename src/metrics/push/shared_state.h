// Sharing breaker entries between processes through a state file (a JSON
// document holding the whole registry, the registry document of
// breaker_json.h) or a state service (state_service.h). Neither operation
// reports a failure: a load that fails yields no entry, a write that fails
// is dropped.
#pragma once

#include <optional>
#include <string>

#include "metrics/push/breaker.h"
#include "metrics/push/options.h"

namespace morvid {

// The key's entry in the configured shared state; nothing without one.
// Never called with the registry lock held.
std::optional<OtlpCircuitBreakerState> load_shared_breaker_state(const std::string& key, const OtlpPushOptions& o);

// Publishes a copy of the registry. The file is read again and merged under
// an advisory lock before it is replaced atomically (temporary file in the
// same directory, flush, rename), so that entries other processes wrote meanwhile
// survive; `removed_key` (an entry a success dropped) is left out.
void persist_breaker_state(const OtlpPushOptions& o, const std::string& key, const BreakerRegistry& copy);

}  // namespace morvid
