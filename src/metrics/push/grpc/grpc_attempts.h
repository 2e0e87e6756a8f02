// The attempt loop of the OTLP push over gRPC: a new channel per attempt, one
// unary Export call, and the outcome classified as success, retry or the
// push's final failure; the breaker hears the push's outcome exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "metrics/push/breaker.h"
#include "metrics/push/http_push.h"
#include "metrics/push/options.h"
#include "util/error.h"

namespace morvid {

class BlockingRegion;

// Where and how every attempt connects.
struct GrpcEndpoint {
  std::string target;  // a gRPC target: "dns:///host:port"
  bool tls = false;
  std::string root_pem;  // the trust anchors of a CA file (TLS only)
  bool public_roots = false;  // TLS trusting the built-in roots instead
  std::string cert_chain_pem;  // the client identity, both or neither
  std::string private_key_pem;
  uint64_t timeout_ms = 0;  // connecting, and the call once connected
};

// What export_otlp_grpc prepared for the loop; borrowed for its run.
struct GrpcCall {
  GrpcEndpoint endpoint;
  const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest* request = nullptr;
  std::optional<std::string> bearer_token;  // trimmed, never empty
  const OtlpPushOptions* options = nullptr;
  std::string_view endpoint_text;  // the trimmed endpoint: breaker key and delays
};

// Status 200 with an empty body or the partial-success report, once one
// export answer message came, whatever ended the call after it; or: IO error
// "OTLP collector gRPC transport error: {why}" after the last attempt failed
// to connect, or at once for a malformed answer (a message that is no export
// answer, two messages, metadata beyond its bound); Internal error "OTLP
// collector rejected replication metrics over gRPC: {status text}", an OK
// status without a message among them (Internal, "Missing response
// message."); Invalid query "Invalid OTLP bearer token for gRPC metadata:
// failed to parse metadata value", the one outcome that leaves the probe to
// `probe` instead of recording it.
Result<PushResponse> export_otlp_grpc_attempts(const GrpcCall& call, ProbeGuard& probe, BlockingRegion& region);

// Whether gRPC can carry `v` as an ASCII metadata value: bytes 0x20 to 0x7E.
bool is_valid_grpc_metadata_value(std::string_view v);

}  // namespace morvid
