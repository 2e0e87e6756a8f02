// Sharing breaker entries through an HTTP state service: whole-document GET
// and PUT, or per-key GET and PATCH (single, batched or merging), optionally
// conditional on ETags kept in a process-wide cache ("if-match", retried on
// 409 and 412). Nothing here reports a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/push/breaker.h"
#include "metrics/push/options.h"

namespace morvid {

// `url` is the trimmed state URL. Every request ends by `deadline` (none
// is sent past it), and by timeout_ms.
std::optional<OtlpCircuitBreakerState> load_from_state_service(std::string_view url, const std::string& key,
                                                               const OtlpPushOptions& o,
                                                               std::chrono::steady_clock::time_point deadline);
void persist_to_state_service(std::string_view url, const std::string& key, const BreakerRegistry& copy,
                              const OtlpPushOptions& o, std::chrono::steady_clock::time_point deadline);

}  // namespace morvid
