/*
 * Keeps one breaker record per registry key in a process-wide map guarded by a single mutex, and
 * drives admission, outcome recording and retry delays from it. Each operation derives the key,
 * reads the breaker clock, then goes through with_registry, which loads the shared entry, merges
 * it under the lock, runs the change and publishes afterwards. An open window refuses pushes; once
 * it ends, half-open probes are handed out one at a time. Failures raise the error score and count
 * towards the threshold, and successes decay the score and clear the record. retry_delay combines
 * exponential backoff, an adaptive multiplier read from the record, and random jitter.
 */
#include "metrics/push/breaker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "metrics/push/shared_state.h"
#include "platform/clock.h"

namespace morvid {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
// Double machine epsilon; breaker_record_success treats a score at or below it as zero when
// deciding whether to erase an entry.
constexpr double kEpsilon = 2.220446049250313e-16;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Only with the registry lock held.
BreakerRegistry& registry() {
  static BreakerRegistry r;
  return r;
}

// A null pointer selects the wall clock. Relaxed ordering is enough because only the pointer
// itself is exchanged.
std::atomic<BreakerClock> breaker_clock{nullptr};

uint64_t breaker_now() {
  const BreakerClock clock = breaker_clock.load(std::memory_order_relaxed);
  return clock ? clock() : wall_clock_ms();
}

bool enabled(const OtlpPushOptions& o) { return o.circuit_breaker_failure_threshold > 0; }
// Even a configured probe count of 0 yields one probe, so a half-open breaker can always test the
// endpoint.
uint32_t probes(const OtlpPushOptions& o) { return std::max<uint32_t>(o.circuit_breaker_half_open_probes, 1); }

// NaN is returned unchanged; merge_shared_breaker_entry later replaces a NaN local score with the
// loaded one.
double clamp_unit(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
// The result saturates instead of wrapping, e.g. 2^40 times 2^30 gives kMax64.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > kMax64 / a ? kMax64 : a * b; }

Result<Admission> refuse(std::string text) {
  return std::unexpected(DbError::make(DbError::Kind::Internal, std::move(text)));
}

// The frame of every operation that works on the registry: load the shared
// entry without the lock, then take the lock and merge it; `work` runs under
// the lock and says whether to publish, which happens after the lock is
// released (with a state file, still under the file's own lock, so the
// write rests on the text this operation loaded).
template <class Work>
auto with_registry(const std::string& key, const OtlpPushOptions& o, bool may_publish, Work&& work) {
  // The shared entry is loaded here, before the registry lock, so file I/O never happens while the
  // lock is held.
  SharedBreakerState shared(key, o, may_publish);
  BreakerRegistry copy;
  bool publish = false;
  auto result = [&] {
    std::lock_guard lock(registry_mutex());
    // Merging first lets `work` act on the larger counters and later open time that other
    // processes wrote.
    merge_shared_breaker_entry(registry(), key, shared.loaded());
    auto r = work(registry(), publish);
    if (publish) {
      if (shared.wants_whole_registry()) {
        // The copy is taken under the lock, so the value published after release is a consistent
        // snapshot.
        copy = registry();
      } else if (auto it = registry().find(key); it != registry().end()) {
        copy.emplace(key, it->second);
      }
    }
    return r;
  }();
  if (publish) shared.publish(copy);
  return result;
}

void open_breaker(OtlpCircuitBreakerState& s, const OtlpPushOptions& o, uint64_t now) {
  s.open_until_ms = saturating_add(now, o.circuit_breaker_open_ms);
  s.consecutive_failures = 0;
  // Arming the probes here means the first admission after the window becomes a probe, not an
  // ordinary push.
  s.half_open_remaining_probes = probes(o);
  s.half_open_in_flight = false;
}

std::mt19937_64& thread_rng() {
  // Each thread has its own engine, so jitter needs no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

}  // namespace

std::string breaker_registry_key(std::string_view endpoint, const OtlpPushOptions& o) {
  // A given scope key replaces the endpoint as the registry key.
  if (auto scope = given_text(o.circuit_breaker_scope_key)) return std::string(*scope);
  return std::string(endpoint);
}

void merge_shared_breaker_entry(BreakerRegistry& reg, const std::string& key,
                                const std::optional<OtlpCircuitBreakerState>& loaded) {
  if (!loaded) return;
  OtlpCircuitBreakerState& s = reg[key];
  s.open_until_ms = std::max(s.open_until_ms, loaded->open_until_ms);
  s.consecutive_failures = std::max(s.consecutive_failures, loaded->consecutive_failures);
  s.half_open_remaining_probes = std::max(s.half_open_remaining_probes, loaded->half_open_remaining_probes);
  const double local = s.ewma_error_score, other = loaded->ewma_error_score;
  // For example, local 0.2 and loaded 0.5 give 0.5; a NaN local score takes the loaded value as it
  // is.
  s.ewma_error_score = std::isnan(local) ? other : clamp_unit(std::max(local, other));
}

void set_breaker_clock(BreakerClock clock) { breaker_clock.store(clock, std::memory_order_relaxed); }

Result<Admission> breaker_admit(std::string_view endpoint, const OtlpPushOptions& o) {
  if (!enabled(o)) return Admission::Admitted;
  const std::string key = breaker_registry_key(endpoint, o);
  const uint64_t now = breaker_now();
  return with_registry(key, o, true, [&](BreakerRegistry& reg, bool& publish) -> Result<Admission> {
    auto it = reg.find(key);
    // A key with no record has never failed, so it is admitted without taking a probe.
    if (it == reg.end()) return Admission::Admitted;
    OtlpCircuitBreakerState& s = it->second;
    if (s.open_until_ms > now) {
      return refuse("OTLP circuit breaker open for endpoint " + std::string(endpoint) + " until " +
                    std::to_string(s.open_until_ms));
    }
    // A nonzero time that has passed means this is the first admission after the window; it is
    // cleared so that later calls do not re-arm the probes.
    const bool window_over = s.open_until_ms != 0;
    s.open_until_ms = 0;
    if (s.half_open_in_flight) {
      return refuse("OTLP circuit breaker half-open probe already in flight for endpoint " + std::string(endpoint));
    }
    if (s.half_open_remaining_probes == 0) {
      // No probes left and no window just ended: the breaker is closed.
      if (!window_over) return Admission::Admitted;
      s.half_open_remaining_probes = probes(o);
    }
    --s.half_open_remaining_probes;
    s.half_open_in_flight = true;
    publish = true;
    return Admission::Probe;
  });
}

void breaker_record_failure(std::string_view endpoint, const OtlpPushOptions& o) {
  if (!(enabled(o) && o.circuit_breaker_open_ms > 0) && !o.adaptive_retry) return;
  const std::string key = breaker_registry_key(endpoint, o);
  const uint64_t now = breaker_now();
  with_registry(key, o, true, [&](BreakerRegistry& reg, bool& publish) {
    OtlpCircuitBreakerState& s = reg[key];
    const double a = o.adaptive_retry_ewma_alpha;
    // Moves the score towards 1: from 0 with alpha 0.5 it becomes 0.5, then 0.75.
    s.ewma_error_score = clamp_unit((1 - a) * s.ewma_error_score + a);
    if (enabled(o)) {
      // Any failure while half-open reopens the breaker at once, whatever the threshold.
      if (s.half_open_in_flight || s.half_open_remaining_probes != 0) {
        open_breaker(s, o, now);
      } else {
        if (s.consecutive_failures != kMax32) ++s.consecutive_failures;
        if (s.consecutive_failures >= o.circuit_breaker_failure_threshold) open_breaker(s, o, now);
      }
    }
    publish = true;
    return 0;
  });
}

void breaker_record_success(std::string_view endpoint, const OtlpPushOptions& o) {
  if (!enabled(o) && !o.adaptive_retry) return;
  const std::string key = breaker_registry_key(endpoint, o);
  with_registry(key, o, true, [&](BreakerRegistry& reg, bool& publish) {
    auto it = reg.try_emplace(key).first;
    OtlpCircuitBreakerState& s = it->second;
    // Moves the score towards 0: 0.75 with alpha 0.5 becomes 0.375.
    s.ewma_error_score = clamp_unit((1 - o.adaptive_retry_ewma_alpha) * s.ewma_error_score);
    s.consecutive_failures = 0;
    s.open_until_ms = 0;
    s.half_open_in_flight = false;
    // Each successful probe leaves the record in place until the probes run out. With 3 probes:
    // the admissions leave 2, 1 and 0 probes, and only the third success erases the key.
    if (s.half_open_remaining_probes == 0 && (!o.adaptive_retry || s.ewma_error_score <= kEpsilon)) reg.erase(it);
    publish = true;
    return 0;
  });
}

void breaker_release_probe(std::string_view endpoint, const OtlpPushOptions& o) {
  const std::string key = breaker_registry_key(endpoint, o);
  with_registry(key, o, true, [&](BreakerRegistry& reg, bool& publish) {
    auto it = reg.find(key);
    // Only an in-flight probe is handed back, so a second release for the same push changes
    // nothing.
    if (it == reg.end() || !it->second.half_open_in_flight) return 0;
    it->second.half_open_in_flight = false;
    if (it->second.half_open_remaining_probes != kMax32) ++it->second.half_open_remaining_probes;
    publish = true;
    return 0;
  });
}

uint64_t retry_delay(std::string_view endpoint, const OtlpPushOptions& o, uint32_t attempt) {
  uint64_t m = 1;
  if (o.adaptive_retry) {
    const std::string key = breaker_registry_key(endpoint, o);
    // Reads the record only; nothing is published.
    m = with_registry(key, o, false, [&](BreakerRegistry& reg, bool&) -> uint64_t {
      auto it = reg.find(key);
      if (it == reg.end()) return 1;
      const OtlpCircuitBreakerState& s = it->second;
      if (o.adaptive_retry_mode == AdaptiveRetryMode::Ewma) {
        const double score = std::isnan(s.ewma_error_score) ? 0.0 : std::clamp(s.ewma_error_score, 0.0, 1.0);
        // A score of 0.5 gives a multiplier of 1 + round(4) = 5, so multipliers range from 1 to 9.
        return 1 + static_cast<uint64_t>(std::round(score * 8));
      }
      return 1 + std::min<uint64_t>(s.consecutive_failures, 8);
    });
  }
  uint64_t b = o.retry_backoff_ms;
  const uint64_t cap = o.retry_backoff_max_ms;
  if (attempt > 1 && b != 0) {
    // Doubles per attempt: backoff 100 at attempt 3 gives 100 << 2 = 400. The shift is capped at
    // 31.
    b = saturating_mul(b, uint64_t{1} << std::min<uint32_t>(attempt - 1, 31));
    // A cap of 0 means no cap.
    if (cap > 0) b = std::min(b, cap);
  }
  if (m > 1) {
    b = saturating_mul(b, m);
    if (cap > 0) b = std::min(b, cap);
  }
  if (o.retry_jitter_ratio > 0 && b > 0) {
    // A ratio of 0.25 on 400 gives a span of 100, so 0 to 100 ms is added, which may go past the
    // cap.
    const double span_d = std::floor(o.retry_jitter_ratio * static_cast<double>(b));
    // The floating-point comparison keeps the cast within range for very large products.
    const uint64_t span = span_d >= 18446744073709551615.0 ? kMax64 : static_cast<uint64_t>(span_d);
    if (span > 0) b = saturating_add(b, std::uniform_int_distribution<uint64_t>(0, span)(thread_rng()));
  }
  return b;
}

std::optional<OtlpCircuitBreakerState> breaker_entry_copy(const std::string& key) {
  // Reads only this process's registry; no shared entry is loaded or merged.
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(key);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

}  // namespace morvid
