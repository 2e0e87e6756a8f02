#include "metrics/push/http_push.h"

#include <zlib.h>

#include "metrics/push/breaker.h"
#include "metrics/push/exchange_deadline.h"
#include "metrics/push/http_agent.h"
#include "metrics/push/http_url.h"
#include "metrics/push/shared_state.h"
#include "platform/blocking_region.h"
#include "util/ascii.h"

namespace morvid {
namespace {

DbError rejection(const HttpResponse& r) {
  return DbError::make(DbError::Kind::Internal, "OTLP collector rejected replication metrics: status " +
                                                    std::to_string(r.status) + ", body: " + r.body);
}

// The attempts of an admitted push, and the breaker's record of the outcome.
Result<PushResponse> push_attempts(std::string_view payload, std::string_view endpoint, const OtlpPushOptions& o,
                                   std::string_view content_type, const std::string& authorization,
                                   ProbeGuard& probe, BlockingRegion& region) {
  HttpRequest request;
  request.method = "POST";
  request.headers.emplace_back("content-type", std::string(content_type));
  if (o.compression_gzip) {
    auto body = gzip_compress(payload);
    if (!body) return internal_error("Failed compressing OTLP payload with gzip: " + body.error());
    request.body = std::move(*body);
    request.headers.emplace_back("content-encoding", "gzip");
  } else {
    request.body = std::string(payload);
  }
  if (!authorization.empty()) request.headers.emplace_back("authorization", authorization);

  for (uint32_t attempt = 1;; ++attempt) {
    auto agent = build_otlp_http_agent(endpoint, o, o.timeout_ms);
    if (!agent) return std::unexpected(agent.error());
    // Once the collector's verdict came, the request is not sent again,
    // whatever befalls the rest of the answer: a success means it has the
    // metrics.
    auto answer = agent->send_for_verdict(request);
    // Interrupted amid the attempt: no outcome is recorded (a probe is given
    // back), and whether the collector got the request is unknown.
    if (!answer && region.interrupted()) return std::unexpected(interrupted_wait_error());
    const bool last = attempt >= o.retry_max_attempts;
    bool retry;
    if (!answer) {
      retry = !last;
      if (!retry) {
        probe.settled();
        breaker_record_failure(endpoint, o);
        return std::unexpected(DbError::io("OTLP collector transport error: " + answer.error()));
      }
    } else if (answer->status < 400) {
      probe.settled();
      breaker_record_success(endpoint, o);
      return PushResponse{answer->status, std::move(answer->body)};
    } else {
      // 429 and 5xx may pass; other rejections will not.
      const bool transient = answer->status == 429 || answer->status >= 500;
      retry = transient && !last;
      if (!retry) {
        probe.settled();
        breaker_record_failure(endpoint, o);
        return std::unexpected(rejection(*answer));
      }
    }
    if (!region.sleep_for(std::chrono::milliseconds(retry_delay(endpoint, o, attempt)))) {
      return std::unexpected(interrupted_wait_error());
    }
  }
}

}  // namespace

std::expected<std::string, std::string> gzip_compress(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(z.msg ? z.msg : "deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::string msg = z.msg ? z.msg : "deflate failed";
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(msg);
  return out;
}

Result<PushResponse> push_otlp_http(std::string_view payload, std::string_view endpoint_in, const OtlpPushOptions& o,
                                    std::string_view content_type) {
  const std::string_view endpoint = trim_white_space(endpoint_in);
  if (endpoint.empty()) return invalid_query("OTLP endpoint must not be empty");
  if (auto st = validate_push_breaker_options(o); !st) return std::unexpected(st.error());
  if (o.https_only && !starts_with_ascii_nocase(endpoint, "https://")) {
    return invalid_query("OTLP endpoint must use https when https_only is enabled");
  }
  // An endpoint the client can never use is the caller's mistake, not the
  // collector's failure: refused before admission, so it is neither retried
  // nor recorded by the breaker, and the text never quotes it (user
  // information may hold a password).
  if (auto url = parse_http_url(endpoint); !url) {
    return invalid_query("OTLP endpoint " + url.error());
  }
  // Every header value is checked before admission: a value the wire cannot
  // carry must not reach the request line.
  std::string authorization;
  if (given_text(o.bearer_token)) {
    authorization = "Bearer " + *o.bearer_token;
    if (!is_valid_header_value(authorization)) {
      return invalid_query("OTLP header authorization holds a character a header cannot carry");
    }
  }

  // The push waits on the network and between attempts without the
  // caller's runtime lock, and ends at once when the caller is interrupted.
  BlockingRegion region;
  const InterruptibleExchanges interruptible(region);
  const SharedStateBudget state_budget(o.timeout_ms);
  auto admission = breaker_admit(endpoint, o);
  if (!admission) return std::unexpected(admission.error());
  ProbeGuard probe(endpoint, o, *admission);
  // Interrupted while the breaker waited for its shared state.
  if (region.was_interrupted()) return std::unexpected(interrupted_wait_error());
  auto result = push_attempts(payload, endpoint, o, content_type, authorization, probe, region);
  // Interrupted while the outcome went to the shared state: the call ends
  // with the interruption, which the caller raises.
  if (region.was_interrupted()) return std::unexpected(interrupted_wait_error());
  return result;
}

}  // namespace morvid
