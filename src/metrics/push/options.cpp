/*
 * Validates push options. validate_push_options turns raw signed settings into OtlpPushOptions,
 * refusing the first out-of-range value with a message; validate_push_breaker_options re-checks
 * already built options before a push and wraps the same messages as invalid-query errors. Both
 * end with the shared state_checks and late_checks, state_checks before the patch key limits and
 * late_checks last, so the first failing rule in that order picks the message. White space means
 * Unicode White_Space through ICU, read code point by code point; trim_white_space, given_text and
 * blank build on it.
 */
#include "metrics/push/options.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "util/ascii.h"

namespace morvid {
namespace {

// U8_NEXT and U8_PREV yield a negative value for an ill-formed sequence, which c >= 0 keeps from
// counting as white space, so a broken byte ends trimming instead of being cut.
bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The code point ending at byte `end` (exclusive) and its start, or a
// negative value for a broken sequence.
UChar32 previous_code_point(std::string_view s, int32_t& end) {
  UChar32 c;
  // U8_PREV moves `end` back to the first byte of that code point, never below 0.
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, end, c);
  return c;
}

// Callers test the lower bound first, so only the top is clamped: 5000000000 becomes 4294967295.
uint32_t saturate_u32(int64_t v) {
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v > kMax ? kMax : v);
}

bool within_unit(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

// True only for a value that is present yet trims to nothing; an absent value is not blank.
bool blank(const std::optional<std::string>& s) { return s && trim_white_space(*s).empty(); }

// Steps shared by both checks: the state path, the state URL and the patch
// flags, the CAS flag, the lease and the scope key. `case_blind_https`: the
// record re-check compares the https_only scheme without regard to case.
std::optional<std::string> state_checks(const OtlpPushOptions& o, bool case_blind_https) {
  if (blank(o.circuit_breaker_state_path)) return "circuit_breaker_state_path must not be empty when provided";
  if (o.circuit_breaker_state_url) {
    const std::string_view url = trim_white_space(*o.circuit_breaker_state_url);
    if (url.empty()) return "circuit_breaker_state_url must not be empty when provided";
    if (url.size() < 7) return "circuit_breaker_state_url must use http:// or https://";
    // The scheme prefix is matched in lower case only.
    const bool http = url.starts_with("http://");
    const bool https = url.starts_with("https://");
    if (!http && !https) return "circuit_breaker_state_url must use http:// or https://";
    if (o.https_only) {
      const bool ok = case_blind_https ? starts_with_ascii_nocase(url, "https://") : https;
      if (!ok) return "circuit_breaker_state_url must use https when https_only is enabled";
    }
    // Mutual exclusion is tested only after the URL passes its own checks, so a bad URL's message
    // comes first.
    if (o.circuit_breaker_state_path) {
      return "circuit_breaker_state_path and circuit_breaker_state_url are mutually exclusive";
    }
  } else if (o.circuit_breaker_state_patch) {
    return "circuit_breaker_state_patch requires circuit_breaker_state_url";
  }
  // Batch and merge need patch, and patch needs a state URL, so either flag also requires the URL.
  if (!o.circuit_breaker_state_patch) {
    if (o.circuit_breaker_state_patch_batch) return "circuit_breaker_state_patch_batch requires circuit_breaker_state_patch";
    if (o.circuit_breaker_state_patch_merge) return "circuit_breaker_state_patch_merge requires circuit_breaker_state_patch";
  }
  return std::nullopt;
}

std::optional<std::string> late_checks(const OtlpPushOptions& o) {
  if (o.circuit_breaker_state_cas && !o.circuit_breaker_state_url) {
    return "circuit_breaker_state_cas requires circuit_breaker_state_url";
  }
  if (o.circuit_breaker_state_lease_id) {
    if (blank(o.circuit_breaker_state_lease_id)) return "circuit_breaker_state_lease_id must not be empty when provided";
    if (!o.circuit_breaker_state_url) return "circuit_breaker_state_lease_id requires circuit_breaker_state_url";
  }
  if (blank(o.circuit_breaker_scope_key)) return "circuit_breaker_scope_key must not be empty when provided";
  // A file name ends at its first NUL: a path holding one would name another
  // file than the one given, so it is refused before any file is touched.
  const std::pair<const std::optional<std::string>*, std::string_view> paths[] = {
      {&o.circuit_breaker_state_path, "circuit_breaker_state_path"},
      {&o.ca_cert_pem_path, "ca_cert_pem_path"},
      {&o.client_cert_pem_path, "client_cert_pem_path"},
      {&o.client_key_pem_path, "client_key_pem_path"}};
  // Paths are tested in the listed order; the first holding a NUL names the message.
  for (const auto& [path, name] : paths) {
    if (*path && path->value().find('\0') != std::string::npos) {
      return std::string(name) + " must not contain a NUL character";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  // begin moves by whole code points, so the result never starts inside a UTF-8 sequence. Example:
  // a no-break space (two bytes, White_Space) before "x " gives begin 2, the trailing space is
  // dropped, and the view is "x".
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (!is_white(c)) break;
    begin = next;
  }
  int32_t end = n;
  // Stops at begin, so an all-white input gives an empty view.
  while (end > begin) {
    int32_t start = end;
    if (!is_white(previous_code_point(s, start))) break;
    end = start;
  }
  // The view points into the caller's storage and lives only as long as it.
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Absent and whitespace-only values are both treated as not given; the view points into *s.
std::optional<std::string_view> given_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Tab is the only control byte allowed; bytes 0x80 and above pass, and an empty value passes.
bool is_valid_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

std::expected<OtlpPushOptions, std::string> validate_push_options(RawPushOptions r) {
  using std::unexpected;
  // The raw fields are signed: each is range-checked before the casts below, so no negative value
  // is cast to an unsigned field.
  if (r.timeout_ms < 1) return unexpected("timeout_ms must be positive");
  if (r.retry_max_attempts < 1) return unexpected("retry_max_attempts must be positive");
  if (r.retry_backoff_ms < 0) return unexpected("retry_backoff_ms must be non-negative");
  if (r.retry_backoff_max_ms < 0) return unexpected("retry_backoff_max_ms must be non-negative");
  // A zero maximum means no cap: backoff 200 with max 100 is refused, with max 0 accepted.
  if (r.retry_backoff_max_ms != 0 && r.retry_backoff_max_ms < r.retry_backoff_ms) {
    return unexpected("retry_backoff_max_ms must be >= retry_backoff_ms when non-zero");
  }
  if (!within_unit(r.retry_jitter_ratio)) return unexpected("retry_jitter_ratio must be within [0.0, 1.0]");
  AdaptiveRetryMode mode = AdaptiveRetryMode::Linear;
  if (r.adaptive_retry_mode) {
    const std::string_view m = trim_white_space(*r.adaptive_retry_mode);
    // The mode is trimmed and matched without ASCII case; absent, blank or "linear" keep Linear.
    if (equals_ascii_nocase(m, "ewma")) {
      mode = AdaptiveRetryMode::Ewma;
    } else if (!m.empty() && !equals_ascii_nocase(m, "linear")) {
      return unexpected("adaptive_retry_mode must be one of: linear, ewma");
    }
  }
  if (!within_unit(r.adaptive_retry_ewma_alpha)) {
    return unexpected("adaptive_retry_ewma_alpha must be within [0.0, 1.0]");
  }
  if (r.circuit_breaker_failure_threshold < 0) return unexpected("circuit_breaker_failure_threshold must be non-negative");
  if (r.circuit_breaker_open_ms < 0) return unexpected("circuit_breaker_open_ms must be non-negative");
  // A zero threshold turns the breaker off, and only then may open_ms and the probe count be zero.
  if (r.circuit_breaker_failure_threshold != 0 && r.circuit_breaker_open_ms == 0) {
    return unexpected("circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled");
  }
  if (r.circuit_breaker_half_open_probes < 0) return unexpected("circuit_breaker_half_open_probes must be non-negative");
  if (r.circuit_breaker_failure_threshold != 0 && r.circuit_breaker_half_open_probes == 0) {
    return unexpected("circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled");
  }

  OtlpPushOptions o;
  o.bearer_token = std::move(r.bearer_token);
  o.timeout_ms = static_cast<uint64_t>(r.timeout_ms);
  o.retry_max_attempts = saturate_u32(r.retry_max_attempts);
  o.retry_backoff_ms = static_cast<uint64_t>(r.retry_backoff_ms);
  o.retry_backoff_max_ms = static_cast<uint64_t>(r.retry_backoff_max_ms);
  o.retry_jitter_ratio = r.retry_jitter_ratio;
  o.adaptive_retry = r.adaptive_retry;
  o.adaptive_retry_mode = mode;
  o.adaptive_retry_ewma_alpha = r.adaptive_retry_ewma_alpha;
  o.circuit_breaker_failure_threshold = saturate_u32(r.circuit_breaker_failure_threshold);
  o.circuit_breaker_open_ms = static_cast<uint64_t>(r.circuit_breaker_open_ms);
  o.circuit_breaker_half_open_probes = saturate_u32(r.circuit_breaker_half_open_probes);
  o.circuit_breaker_state_path = std::move(r.circuit_breaker_state_path);
  o.circuit_breaker_state_url = std::move(r.circuit_breaker_state_url);
  o.circuit_breaker_state_patch = r.circuit_breaker_state_patch;
  o.circuit_breaker_state_patch_batch = r.circuit_breaker_state_patch_batch;
  o.circuit_breaker_state_patch_merge = r.circuit_breaker_state_patch_merge;
  o.circuit_breaker_state_cas = r.circuit_breaker_state_cas;
  o.circuit_breaker_state_lease_id = std::move(r.circuit_breaker_state_lease_id);
  o.circuit_breaker_scope_key = std::move(r.circuit_breaker_scope_key);
  o.compression_gzip = r.compression_gzip;
  o.https_only = r.https_only;
  o.ca_cert_pem_path = std::move(r.ca_cert_pem_path);
  o.client_cert_pem_path = std::move(r.client_cert_pem_path);
  o.client_key_pem_path = std::move(r.client_key_pem_path);

  // The https_only scheme test is exact in case here; the patch key limits must be at least 1 even
  // when patching is off.
  if (auto e = state_checks(o, false)) return unexpected(std::move(*e));
  if (r.circuit_breaker_state_patch_batch_max_keys < 1) {
    return unexpected("circuit_breaker_state_patch_batch_max_keys must be > 0");
  }
  if (r.circuit_breaker_state_patch_merge_max_keys < 1) {
    return unexpected("circuit_breaker_state_patch_merge_max_keys must be > 0");
  }
  if (r.circuit_breaker_state_patch_retry_max_attempts < 1) {
    return unexpected("circuit_breaker_state_patch_retry_max_attempts must be > 0");
  }
  o.circuit_breaker_state_patch_batch_max_keys = saturate_u32(r.circuit_breaker_state_patch_batch_max_keys);
  o.circuit_breaker_state_patch_merge_max_keys = saturate_u32(r.circuit_breaker_state_patch_merge_max_keys);
  o.circuit_breaker_state_patch_retry_max_attempts = saturate_u32(r.circuit_breaker_state_patch_retry_max_attempts);
  if (auto e = late_checks(o)) return unexpected(std::move(*e));
  return o;
}

// The fields are unsigned here, so the lower bounds reduce to zero tests; backoff values are not
// re-checked.
Status validate_push_breaker_options(const OtlpPushOptions& o) {
  if (o.timeout_ms == 0) return invalid_query("timeout_ms must be > 0");
  if (o.retry_max_attempts == 0) return invalid_query("retry_max_attempts must be > 0");
  if (!within_unit(o.retry_jitter_ratio)) return invalid_query("retry_jitter_ratio must be within [0.0, 1.0]");
  if (!within_unit(o.adaptive_retry_ewma_alpha)) {
    return invalid_query("adaptive_retry_ewma_alpha must be within [0.0, 1.0]");
  }
  if (o.circuit_breaker_failure_threshold != 0) {
    if (o.circuit_breaker_open_ms == 0) {
      return invalid_query("circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
    if (o.circuit_breaker_half_open_probes == 0) {
      return invalid_query(
          "circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled");
    }
  }
  // Here the https_only scheme test ignores ASCII case.
  if (auto e = state_checks(o, true)) return invalid_query(std::move(*e));
  if (o.circuit_breaker_state_patch_batch_max_keys == 0) {
    return invalid_query("circuit_breaker_state_patch_batch_max_keys must be > 0");
  }
  if (o.circuit_breaker_state_patch_merge_max_keys == 0) {
    return invalid_query("circuit_breaker_state_patch_merge_max_keys must be > 0");
  }
  if (o.circuit_breaker_state_patch_retry_max_attempts == 0) {
    return invalid_query("circuit_breaker_state_patch_retry_max_attempts must be > 0");
  }
  if (auto e = late_checks(o)) return invalid_query(std::move(*e));
  return {};
}

}  // namespace morvid
