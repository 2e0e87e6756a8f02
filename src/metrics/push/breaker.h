// The circuit breaker of the OTLP pushes: one record per registry key in a
// process-wide registry, the admission and outcome operations the pushes
// call, and the delay between attempts.
//
// The registry key is the trimmed scope key when one is given, else the
// endpoint as the push passes it (already trimmed); compared byte for byte.
// One mutex, the registry lock, guards the registry; no other lock is taken
// while it is held, and it is never held across file or network I/O: the
// shared entry is loaded before it is taken and the copy is published after
// it is released (shared_state.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"
#include "metrics/push/options.h"

namespace morvid {

struct OtlpCircuitBreakerState {
  uint32_t consecutive_failures = 0;  // saturates
  uint64_t open_until_ms = 0;         // 0: not open
  uint32_t half_open_remaining_probes = 0;
  bool half_open_in_flight = false;  // never taken from shared state
  double ewma_error_score = 0.0;     // kept within [0, 1]
  friend bool operator==(const OtlpCircuitBreakerState&, const OtlpCircuitBreakerState&) = default;
};

using BreakerRegistry = std::unordered_map<std::string, OtlpCircuitBreakerState>;

// What admission decided; a probe must be given back when the push ends
// before it could record an outcome.
enum class Admission : uint8_t { Admitted, Probe };

// Where the breaker reads now, in ms since the Unix epoch: the wall clock,
// unless a test sets a clock of its own (null puts the wall clock back), so
// that it can step through open windows without waiting for them.
using BreakerClock = uint64_t (*)();
void set_breaker_clock(BreakerClock clock);

std::string breaker_registry_key(std::string_view endpoint, const OtlpPushOptions& o);

// Internal error "OTLP circuit breaker open for endpoint {} until {}" or
// "OTLP circuit breaker half-open probe already in flight for endpoint {}".
Result<Admission> breaker_admit(std::string_view endpoint, const OtlpPushOptions& o);
void breaker_record_failure(std::string_view endpoint, const OtlpPushOptions& o);
void breaker_record_success(std::string_view endpoint, const OtlpPushOptions& o);
// A probe admitted for a push that ended before its first request (local
// trouble: gzip, TLS files): the probe is handed back and the in-flight flag
// cleared, without counting a failure.
void breaker_release_probe(std::string_view endpoint, const OtlpPushOptions& o);

// Gives a half-open probe back when a push ends before it could record an
// outcome (local trouble: the body, the TLS files, a token the wire cannot
// carry), so the key is not left refusing every later push as "in flight".
class ProbeGuard {
 public:
  ProbeGuard(std::string_view endpoint, const OtlpPushOptions& o, Admission admission)
      : endpoint_(endpoint), o_(o), armed_(admission == Admission::Probe) {}
  ProbeGuard(const ProbeGuard&) = delete;
  ProbeGuard& operator=(const ProbeGuard&) = delete;
  ~ProbeGuard() {
    if (armed_) breaker_release_probe(endpoint_, o_);
  }
  // The push records its outcome itself from here.
  void settled() { armed_ = false; }

 private:
  std::string_view endpoint_;
  const OtlpPushOptions& o_;
  bool armed_;
};

// The wait before the next attempt, in ms, after attempt `attempt` (from 1)
// failed.
uint64_t retry_delay(std::string_view endpoint, const OtlpPushOptions& o, uint32_t attempt);

// Folds a loaded shared entry into the registry (larger counters, later open
// time, larger score; the in-flight flag stays local).
void merge_shared_breaker_entry(BreakerRegistry& registry, const std::string& key,
                                const std::optional<OtlpCircuitBreakerState>& loaded);

// A copy of the registry's entry for tests and the state file; nothing when absent.
std::optional<OtlpCircuitBreakerState> breaker_entry_copy(const std::string& key);

}  // namespace morvid
