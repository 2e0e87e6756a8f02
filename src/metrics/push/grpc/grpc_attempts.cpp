#include "metrics/push/grpc/grpc_attempts.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "metrics/push/grpc/grpc_status.h"
#include "platform/clock.h"
#include "util/utf8.h"

namespace morvid {
namespace {

using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;
using opentelemetry::proto::collector::metrics::v1::MetricsService;
using Clock = std::chrono::system_clock;

// The text gRPC C++ gives a unary call that ended without a response message.
constexpr std::string_view kNoResponseMessage = "No message returned for unary request";

// A channel of its own: no connection shared with another attempt or push,
// no retries of gRPC's own (the loop decides), no proxy from the environment,
// and gzip offered for responses only when the request is compressed.
std::shared_ptr<grpc::Channel> open_channel(const GrpcEndpoint& e, bool gzip) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A failed connection is never retried by this channel; a short backoff
  // lets its timer, which keeps gRPC's runtime alive, end with the push.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1);
  unsigned algorithms = 1u << GRPC_COMPRESS_NONE;
  if (gzip) algorithms |= 1u << GRPC_COMPRESS_GZIP;
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(algorithms));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (e.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = e.root_pem;
    tls.pem_cert_chain = e.cert_chain_pem;
    tls.pem_private_key = e.private_key_pem;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(e.target, credentials, args);
}

// Connects `channel` by `deadline`. A failed attempt (refused, unresolved,
// TLS handshake) ends the wait at once rather than at the deadline.
bool connect(grpc::Channel& channel, Clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return true;
}

Clock::time_point after_ms(uint64_t ms) {
  // A time-out beyond any real wait is capped rather than overflowing.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  return Clock::now() + std::chrono::milliseconds(ms < kMaxMs ? ms : kMaxMs);
}

struct CallStatus {
  int code;
  std::string message;
};

// gRPC C++'s own conditions read as the loop's: a deadline this client set
// is "Timeout expired" under Cancelled (never retried), unlike a collector's
// DeadlineExceeded; a call ended without a response message is Internal.
CallStatus status_of(const grpc::Status& s, Clock::time_point deadline) {
  const int code = static_cast<int>(s.error_code());
  if (code == static_cast<int>(GrpcCode::DeadlineExceeded) && Clock::now() >= deadline) {
    return {static_cast<int>(GrpcCode::Cancelled), "Timeout expired"};
  }
  if (code == static_cast<int>(GrpcCode::Internal) && s.error_message() == kNoResponseMessage) {
    return {code, "Missing response message."};
  }
  return {code, s.error_message()};
}

std::string partial_success_body(const ExportMetricsServiceResponse& r) {
  if (!r.has_partial_success()) return {};
  return "partial_success rejected_data_points=" + std::to_string(r.partial_success().rejected_data_points()) +
         " error_message=" + to_valid_utf8(r.partial_success().error_message());
}

}  // namespace

bool is_valid_grpc_metadata_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<PushResponse> export_otlp_grpc_attempts(const GrpcCall& call, ProbeGuard& probe) {
  const OtlpPushOptions& o = *call.options;
  const uint32_t attempts = o.retry_max_attempts;
  std::string authorization;
  if (call.bearer_token) authorization = "Bearer " + *call.bearer_token;

  for (uint32_t attempt = 1;; ++attempt) {
    const bool last = attempt >= attempts;
    std::shared_ptr<grpc::Channel> channel = open_channel(call.endpoint, o.compression_gzip);
    if (!connect(*channel, after_ms(call.endpoint.timeout_ms))) {
      channel.reset();
      if (last) {
        probe.settled();
        breaker_record_failure(call.endpoint_text, o);
        return std::unexpected(DbError::io("OTLP collector gRPC transport error: transport error"));
      }
      sleep_ms(retry_delay(call.endpoint_text, o, attempt));
      continue;
    }
    // gRPC carries only printable ASCII in a text metadata value (and aborts
    // the process on anything else), so the token is checked first.
    if (call.bearer_token && !is_valid_grpc_metadata_value(authorization)) {
      return std::unexpected(DbError::make(DbError::Kind::InvalidQuery,
                                           "Invalid OTLP bearer token for gRPC metadata: failed to parse metadata value"));
    }
    std::unique_ptr<MetricsService::Stub> stub = MetricsService::NewStub(channel);
    grpc::ClientContext context;
    const Clock::time_point deadline = after_ms(call.endpoint.timeout_ms);
    context.set_deadline(deadline);
    if (o.compression_gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (call.bearer_token) context.AddMetadata("authorization", authorization);
    ExportMetricsServiceResponse response;
    const grpc::Status status = stub->Export(&context, *call.request, &response);
    if (status.ok()) {
      probe.settled();
      breaker_record_success(call.endpoint_text, o);
      return PushResponse{200, partial_success_body(response)};
    }
    const CallStatus s = status_of(status, deadline);
    if (!last && grpc_code_is_retried(s.code)) {
      // The channel stays open through the wait, as the call left it.
      sleep_ms(retry_delay(call.endpoint_text, o, attempt));
      continue;
    }
    probe.settled();
    breaker_record_failure(call.endpoint_text, o);
    return std::unexpected(DbError::make(DbError::Kind::Internal,
                                         "OTLP collector rejected replication metrics over gRPC: " +
                                             grpc_status_text(s.code, s.message)));
  }
}

}  // namespace morvid
