/*
 * Defines three push functions that share one body templated on the payload kind and one parameter
 * list. Each call gathers its defaulted Python arguments into raw options and validates them. It
 * then renders an OTLP payload from a metrics snapshot taken inside with_engine and sends it over
 * HTTP as JSON or protobuf, or over gRPC. It returns the status with the response body.
 */
#include "bindings/push_functions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/call.h"
#include "bindings/database.h"
#include "bindings/function.h"
#include "bindings/py_ref.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_protobuf.h"
#include "metrics/push/grpc/grpc_push.h"
#include "metrics/push/http_push.h"
#include "metrics/push/options.h"
#include "metrics/snapshot.h"

namespace morvid::py {
namespace {

// Json and Protobuf travel over HTTP with their own content types; Grpc sends the protobuf
// rendering through export_otlp_grpc.
enum class Payload { Json, Protobuf, Grpc };

// The default sits in the type, and kParams spells the same one for the Python signature, e.g.
// Int<5000> for timeout_ms=5000.
template <auto V>
using Int = Defaulted<int64_t, V>;
template <auto V>
using Float = Defaulted<double, V>;
using Flag = Defaulted<bool, false>;
using Text = std::optional<std::string>;

// Thirty names, one for each parameter of push and in the same order, each default matching its
// Defaulted type or None for a Text option; all three push functions share this list and so take
// the same arguments.
constexpr std::initializer_list<const char*> kParams = {
    "db", "endpoint", "timeout_ms=5000", "bearer_token=None", "retry_max_attempts=1", "retry_backoff_ms=100",
    "retry_backoff_max_ms=2000", "retry_jitter_ratio=0.0", "adaptive_retry=False", "adaptive_retry_mode=None",
    "adaptive_retry_ewma_alpha=0.3", "circuit_breaker_failure_threshold=0", "circuit_breaker_open_ms=0",
    "circuit_breaker_half_open_probes=1", "circuit_breaker_state_path=None", "circuit_breaker_state_url=None",
    "circuit_breaker_state_patch=False", "circuit_breaker_state_patch_batch=False",
    "circuit_breaker_state_patch_batch_max_keys=8", "circuit_breaker_state_patch_merge=False",
    "circuit_breaker_state_patch_merge_max_keys=32", "circuit_breaker_state_patch_retry_max_attempts=1",
    "circuit_breaker_state_cas=False", "circuit_breaker_state_lease_id=None", "circuit_breaker_scope_key=None",
    "compression_gzip=False", "https_only=False", "ca_cert_pem_path=None", "client_cert_pem_path=None",
    "client_key_pem_path=None"};

// Only db and endpoint lack defaults. P is fixed at compile time, so each definition below
// instantiates its own copy of this body.
template <Payload P>
PyResult<PyRef> push(const Shared<Database>& db, std::string_view endpoint, Int<5000> timeout_ms, Text bearer_token,
                     Int<1> retry_max_attempts, Int<100> retry_backoff_ms, Int<2000> retry_backoff_max_ms,
                     Float<0.0> retry_jitter_ratio, Flag adaptive_retry, Text adaptive_retry_mode,
                     Float<0.3> adaptive_retry_ewma_alpha, Int<0> circuit_breaker_failure_threshold,
                     Int<0> circuit_breaker_open_ms, Int<1> circuit_breaker_half_open_probes,
                     Text circuit_breaker_state_path, Text circuit_breaker_state_url, Flag circuit_breaker_state_patch,
                     Flag circuit_breaker_state_patch_batch, Int<8> circuit_breaker_state_patch_batch_max_keys,
                     Flag circuit_breaker_state_patch_merge, Int<32> circuit_breaker_state_patch_merge_max_keys,
                     Int<1> circuit_breaker_state_patch_retry_max_attempts, Flag circuit_breaker_state_cas,
                     Text circuit_breaker_state_lease_id, Text circuit_breaker_scope_key, Flag compression_gzip,
                     Flag https_only, Text ca_cert_pem_path, Text client_cert_pem_path, Text client_key_pem_path) {
  // Numbers and flags are read out of their Defaulted wrappers, and the optional strings are moved
  // in; no range check happens here, all are left to validate_push_options.
  RawPushOptions raw{.bearer_token = std::move(bearer_token),
                     .timeout_ms = *timeout_ms,
                     .retry_max_attempts = *retry_max_attempts,
                     .retry_backoff_ms = *retry_backoff_ms,
                     .retry_backoff_max_ms = *retry_backoff_max_ms,
                     .retry_jitter_ratio = *retry_jitter_ratio,
                     .adaptive_retry = *adaptive_retry,
                     .adaptive_retry_mode = std::move(adaptive_retry_mode),
                     .adaptive_retry_ewma_alpha = *adaptive_retry_ewma_alpha,
                     .circuit_breaker_failure_threshold = *circuit_breaker_failure_threshold,
                     .circuit_breaker_open_ms = *circuit_breaker_open_ms,
                     .circuit_breaker_half_open_probes = *circuit_breaker_half_open_probes,
                     .circuit_breaker_state_path = std::move(circuit_breaker_state_path),
                     .circuit_breaker_state_url = std::move(circuit_breaker_state_url),
                     .circuit_breaker_state_patch = *circuit_breaker_state_patch,
                     .circuit_breaker_state_patch_batch = *circuit_breaker_state_patch_batch,
                     .circuit_breaker_state_patch_batch_max_keys = *circuit_breaker_state_patch_batch_max_keys,
                     .circuit_breaker_state_patch_merge = *circuit_breaker_state_patch_merge,
                     .circuit_breaker_state_patch_merge_max_keys = *circuit_breaker_state_patch_merge_max_keys,
                     .circuit_breaker_state_patch_retry_max_attempts =
                         *circuit_breaker_state_patch_retry_max_attempts,
                     .circuit_breaker_state_cas = *circuit_breaker_state_cas,
                     .circuit_breaker_state_lease_id = std::move(circuit_breaker_state_lease_id),
                     .circuit_breaker_scope_key = std::move(circuit_breaker_scope_key),
                     .compression_gzip = *compression_gzip,
                     .https_only = *https_only,
                     .ca_cert_pem_path = std::move(ca_cert_pem_path),
                     .client_cert_pem_path = std::move(client_cert_pem_path),
                     .client_key_pem_path = std::move(client_key_pem_path)};
  // Validation comes before the snapshot, so bad options fail without touching the database.
  std::expected<OtlpPushOptions, std::string> options = validate_push_options(std::move(raw));
  if (!options) {
    // The validator's message is the whole RuntimeError text, with no prefix added, unlike a push
    // failure below.
    PyErr_SetString(PyExc_RuntimeError, options.error().c_str());
    return error_set();
  }
  // The payload is rendered under the database's lock; the push itself runs
  // after it is let go: it needs nothing more of the database, and it runs
  // the program's signal handlers while it waits (so that Ctrl-C ends it),
  // which must find no lock of ours held.
  PyResult<std::string> payload = with_engine(*db, [&](Engine& engine) -> PyResult<std::string> {
    const MetricsSnapshot snapshot = collect_metrics_snapshot(engine);
    // Only Json renders JSON; Protobuf and Grpc both take the protobuf branch.
    if constexpr (P == Payload::Json) {
      return render_replication_metrics_otel_json(snapshot);
    } else {
      return render_replication_metrics_otel_protobuf(snapshot);
    }
  });
  // A render or engine error already stands as the Python exception, so nothing is sent.
  if (!payload) return error_set();
  // The push lets go of the interpreter lock while it waits on the network
  // and between attempts, so that other threads run (a collector served in
  // this very process among them).
  Result<PushResponse> pushed;
  switch (P) {
    case Payload::Json:
      pushed = push_otlp_http(*payload, endpoint, *options, "application/json");
      break;
    case Payload::Protobuf:
      pushed = push_otlp_http(*payload, endpoint, *options, "application/x-protobuf");
      break;
    case Payload::Grpc:
      pushed = export_otlp_grpc(*payload, endpoint, *options);
      break;
  }
  // A push failure turns into an exception whose message puts the underlying error into this
  // template.
  PyResult<PushResponse> answer = db_result(std::move(pushed), "Failed to push replication metrics: {}");
  if (!answer) return error_set();
  // Builds a 2-tuple: L gives the status as a Python int through long long, and s# decodes the
  // body as UTF-8 into a str with its length given, so embedded NULs are kept.
  return PyRef::steal(Py_BuildValue("(Ls#)", static_cast<long long>(answer->status), answer->body.data(),
                                    static_cast<Py_ssize_t>(answer->body.size())));
}

}  // namespace

// Each definition pairs one instantiation of push with its Python name and the shared kParams.
PyMethodDef& push_replication_metrics_otel_json_def() {
  return function<&push<Payload::Json>>("push_replication_metrics_otel_json", kParams);
}

PyMethodDef& push_replication_metrics_otel_protobuf_def() {
  return function<&push<Payload::Protobuf>>("push_replication_metrics_otel_protobuf", kParams);
}

PyMethodDef& push_replication_metrics_otel_grpc_def() {
  return function<&push<Payload::Grpc>>("push_replication_metrics_otel_grpc", kParams);
}

}  // namespace morvid::py
