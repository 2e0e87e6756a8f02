// The settings of one OTLP push, shared by the HTTP and gRPC transports,
// the circuit breaker and its shared state. Built only by
// validate_push_options from the Python arguments; read, never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace morvid {

enum class AdaptiveRetryMode : uint8_t { Linear = 0, Ewma = 1 };

// The settings in one record, in two forms: as the Python layer converts
// them (RawPushOptions: integers signed 64-bit, the mode as text) and as
// validate_push_options builds them for the transports (OtlpPushOptions).
// Texts are kept as given; checks and users look at trimmed copies.
template <typename U64, typename U32, typename Mode>
struct PushOptionsRecord {
  std::optional<std::string> bearer_token;
  U64 timeout_ms = 5000;
  U32 retry_max_attempts = 1;
  U64 retry_backoff_ms = 100;
  U64 retry_backoff_max_ms = 2000;  // 0: no cap
  double retry_jitter_ratio = 0.0;
  bool adaptive_retry = false;
  Mode adaptive_retry_mode{};  // Linear, or no text
  double adaptive_retry_ewma_alpha = 0.3;
  U32 circuit_breaker_failure_threshold = 0;  // 0: no breaker
  U64 circuit_breaker_open_ms = 0;
  U32 circuit_breaker_half_open_probes = 1;
  std::optional<std::string> circuit_breaker_state_path;
  std::optional<std::string> circuit_breaker_state_url;
  bool circuit_breaker_state_patch = false;
  bool circuit_breaker_state_patch_batch = false;
  U32 circuit_breaker_state_patch_batch_max_keys = 8;
  bool circuit_breaker_state_patch_merge = false;
  U32 circuit_breaker_state_patch_merge_max_keys = 32;
  U32 circuit_breaker_state_patch_retry_max_attempts = 1;
  bool circuit_breaker_state_cas = false;
  std::optional<std::string> circuit_breaker_state_lease_id;
  std::optional<std::string> circuit_breaker_scope_key;
  bool compression_gzip = false;
  bool https_only = false;
  std::optional<std::string> ca_cert_pem_path;
  std::optional<std::string> client_cert_pem_path;
  std::optional<std::string> client_key_pem_path;
};

using OtlpPushOptions = PushOptionsRecord<uint64_t, uint32_t, AdaptiveRetryMode>;
using RawPushOptions = PushOptionsRecord<int64_t, int64_t, std::optional<std::string>>;

// The first failing check's message (raised bare to Python), or the record.
// Values above 4294967295 for the 32-bit fields saturate there.
std::expected<OtlpPushOptions, std::string> validate_push_options(RawPushOptions raw);

// The same checks on a built record, as each transport runs them first;
// failures are Invalid query errors.
Status validate_push_breaker_options(const OtlpPushOptions& o);

// Leading and trailing Unicode white space (the White_Space property) removed.
std::string_view trim_white_space(std::string_view s);

// A trimmed text that is not empty, or nothing.
std::optional<std::string_view> given_text(const std::optional<std::string>& s);

// Whether a header value may be sent: HT, or 0x20 to 0xFF except 0x7F.
bool is_valid_header_value(std::string_view v);

}  // namespace morvid
