// One OTLP payload delivered to a collector by HTTP POST, with the endpoint
// checks, an optional gzip body, the attempt loop and the circuit breaker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "metrics/push/options.h"

namespace morvid {

struct PushResponse {
  int64_t status = 0;
  std::string body;
};

// The final response of status below 400 (a redirect is an answer, never
// followed), or: Invalid query for the endpoint, the options and header
// values; the breaker's refusal; Internal error for gzip failures and for
// rejections ("OTLP collector rejected replication metrics: status {}, body:
// {}": 4xx at once, 429 and 5xx after the last attempt); IO error "OTLP
// collector transport error: {}"; interrupted_wait_error() when the caller
// was interrupted (blocking_region.h), with no outcome recorded.
Result<PushResponse> push_otlp_http(std::string_view payload, std::string_view endpoint, const OtlpPushOptions& o,
                                    std::string_view content_type);

// A gzip member of `data` at compression level 6, or the encoder's error text.
std::expected<std::string, std::string> gzip_compress(std::string_view data);

}  // namespace morvid
