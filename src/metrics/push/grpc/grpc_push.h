// One OTLP payload delivered to a collector over gRPC: the endpoint and TLS
// checks, admission by the circuit breaker, the payload decoded into the
// request message, the PEM files read, then the attempt loop.
#pragma once

#include <string>
#include <string_view>

#include "metrics/push/http_push.h"
#include "metrics/push/options.h"
#include "util/error.h"

namespace morvid {

// The attempt loop's result (grpc_attempts.h), or an Invalid query error for
// the endpoint, the options, the payload and the TLS settings, or the
// breaker's refusal. A probe admitted for a push that ends before its first
// call is given back.
Result<PushResponse> export_otlp_grpc(std::string_view payload, std::string_view endpoint, const OtlpPushOptions& o);

// The whole file at `path` (already trimmed), never empty; Invalid query
// "Failed reading {option} '{path}': {reason}" or "{option} '{path}' is empty".
Result<std::string> read_pem_option_file(const std::string& path, std::string_view option);

}  // namespace morvid
