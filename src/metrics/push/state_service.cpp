/*
 * Talks to a breaker state service over HTTP. load_from_state_service reads one key's entry with a
 * GET, and persist_to_state_service writes the registry copy as a whole-document PUT or as a
 * single, batched or merging PATCH. Every request goes through exchange, which fits its time-out
 * to the shared deadline and builds a fresh agent. With compare-and-swap on, answers' ETags are
 * kept in a process-wide map keyed by URL and kind of write, and writes send the kept one as
 * if-match.
 */
#include "metrics/push/state_service.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "metrics/push/breaker_json.h"
#include "metrics/push/http_agent.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// Cache key -> the last ETag seen for that kind of write. Its mutex is held
// only for one lookup or the stores after one response.
std::mutex& etag_mutex() {
  // Function-local statics are made once on first use, even when threads race, and are shared by
  // every push in the process.
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, std::string>& etags() {
  static std::unordered_map<std::string, std::string> cache;
  return cache;
}

void store_etag(const std::vector<std::string>& cache_keys, const std::string& etag) {
  std::lock_guard lock(etag_mutex());
  for (const std::string& k : cache_keys) etags().insert_or_assign(k, etag);
}

// With no ETag kept yet, this gives "*", which under HTTP matches any current version, so a first
// conditional write is not refused for lack of one.
std::string if_match(const std::string& cache_key) {
  std::lock_guard lock(etag_mutex());
  auto it = etags().find(cache_key);
  return it == etags().end() ? "*" : it->second;
}

// The ETag cache keys: one per state URL and kind of write (per key for a
// single-key patch), shared by the reads that store them and the writes that
// send them.
std::string doc_cache_key(const std::string& url) { return url + "::doc"; }
std::string patch_cache_key(const std::string& url, const std::string& key) { return url + "::patch::" + key; }
std::string batch_cache_key(const std::string& url) { return url + "::batch"; }
std::string merge_cache_key(const std::string& url) { return url + "::merge"; }

using SteadyClock = std::chrono::steady_clock;

// The lease header, when a lease is given; false when a header value cannot
// be sent (the request is then skipped).
bool add_common_headers(HttpRequest& r, const OtlpPushOptions& o) {
  // Headers already set, such as the breaker key taken from the caller, are checked too; a key
  // that cannot be sent as a header value drops the whole request.
  for (const auto& [name, value] : r.headers) {
    if (!is_valid_header_value(value)) return false;
  }
  if (o.circuit_breaker_state_lease_id) {
    if (!is_valid_header_value(*o.circuit_breaker_state_lease_id)) return false;
    r.headers.emplace_back("x-morvid-breaker-lease", *o.circuit_breaker_state_lease_id);
  }
  return true;
}

std::expected<HttpResponse, std::string> exchange(std::string_view url, const OtlpPushOptions& o,
                                                  const HttpRequest& request, SteadyClock::time_point deadline) {
  // The remaining time is rounded up to whole milliseconds: 250.3 ms left gives 251, so a deadline
  // not yet passed never yields 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return std::unexpected("no time left");
  // This is timeout_ms, kept to at least 1 and at most what is left: timeout_ms 5000 with 251 ms
  // left gives 251.
  const uint64_t timeout_ms = std::min(std::max<uint64_t>(o.timeout_ms, 1), static_cast<uint64_t>(left));
  auto agent = build_otlp_http_agent(url, o, timeout_ms);
  if (!agent) return std::unexpected(agent.error().message());
  return agent->send(request);
}

// An entry as a JSON object, members in name order.
void write_state_object(JsonWriter& w, const OtlpCircuitBreakerState& s) {
  w.begin_object();
  w.key("consecutive_failures");
  w.unsigned_number(s.consecutive_failures);
  w.key("ewma_error_score");
  w.double_number(s.ewma_error_score);
  w.key("half_open_in_flight");
  w.boolean(s.half_open_in_flight);
  w.key("half_open_remaining_probes");
  w.unsigned_number(s.half_open_remaining_probes);
  w.key("open_until_ms");
  w.unsigned_number(s.open_until_ms);
  w.end_object();
}

// Writes one update as {"key": key, "state": entry}, with state null when the copy no longer holds
// the key.
void write_update_item(JsonWriter& w, const std::string& key, const BreakerRegistry& copy) {
  w.begin_object();
  w.key("key");
  w.string(key);
  w.key("state");
  if (auto it = copy.find(key); it != copy.end()) {
    write_state_object(w, it->second);
  } else {
    w.null();  // removed by a success
  }
  w.end_object();
}

// KEY's item first, then the copy's other entries while fewer than `limit`.
std::vector<std::string> update_keys(const std::string& key, const BreakerRegistry& copy, uint32_t limit) {
  std::vector<std::string> keys{key};
  for (const auto& [k, state] : copy) {
    // A limit of 0 counts as 1, so KEY's item is always sent, and KEY is never added twice. With
    // limit 3 and a copy holding a, KEY, b and c in that order, the result is KEY, a, b.
    if (keys.size() >= std::max<uint32_t>(limit, 1)) break;
    if (k != key) keys.push_back(k);
  }
  return keys;
}

void write_updates(JsonWriter& w, const std::vector<std::string>& keys, const BreakerRegistry& copy) {
  w.key("updates");
  w.begin_array();
  for (const std::string& k : keys) write_update_item(w, k, copy);
  w.end_array();
}

// An entry from a per-key answer: an object with a member "state" is read
// through it; otherwise the body is the entry itself.
std::optional<OtlpCircuitBreakerState> entry_of_body(std::string_view body) {
  JsonValue v;
  JsonError error;
  if (!parse_json(body, v, error)) return std::nullopt;
  // A "state" member that does not read as an entry is not the end: the whole body is then tried
  // as an entry.
  if (const JsonValue* state = v.kind() == JsonValue::Kind::Object ? v.find("state") : nullptr) {
    if (auto s = breaker_state_from_json(*state)) return *s;
  }
  if (auto s = breaker_state_from_json(v)) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<OtlpCircuitBreakerState> load_from_state_service(std::string_view url_in, const std::string& key,
                                                               const OtlpPushOptions& o,
                                                               SteadyClock::time_point deadline) {
  const std::string url(url_in);
  HttpRequest request;
  request.method = "GET";
  // In patch mode, the GET names the mode and the key, so the service answers for that key alone.
  if (o.circuit_breaker_state_patch) {
    request.headers = {{"x-morvid-breaker-mode", "patch-v1"}, {"x-morvid-breaker-key", key}};
  }
  if (!add_common_headers(request, o)) return std::nullopt;
  auto answer = exchange(url, o, request, deadline);
  // A failed exchange, a skipped request or any status of 400 or more gives no entry, and no ETag
  // is kept.
  if (!answer || answer->status >= 400) return std::nullopt;
  const std::string* etag = answer->header("etag");
  if (o.circuit_breaker_state_patch) {
    // The ETag is also stored under the batched and merging cache keys when those writes are on,
    // since each write sends the ETag of its own kind.
    if (o.circuit_breaker_state_cas && etag) {
      std::vector<std::string> keys{patch_cache_key(url, key)};
      if (o.circuit_breaker_state_patch_batch) keys.push_back(batch_cache_key(url));
      if (o.circuit_breaker_state_patch_merge) keys.push_back(merge_cache_key(url));
      store_etag(keys, *etag);
    }
    const std::string_view body = trim_white_space(answer->body);
    if (body.empty()) return std::nullopt;
    return entry_of_body(body);
  }
  if (o.circuit_breaker_state_cas && etag) store_etag({doc_cache_key(url)}, *etag);
  auto doc = find_breaker_entry(answer->body, key);
  return doc ? *doc : std::nullopt;
}

void persist_to_state_service(std::string_view url_in, const std::string& key, const BreakerRegistry& copy,
                              const OtlpPushOptions& o, SteadyClock::time_point deadline) {
  const std::string url(url_in);
  const bool cas = o.circuit_breaker_state_cas;
  HttpRequest request;
  std::string cache_key;
  uint32_t attempts = 1;
  if (!o.circuit_breaker_state_patch) {
    request.method = "PUT";
    request.headers = {{"content-type", "application/json"}};
    request.body = serialize_breaker_registry(copy);
    cache_key = doc_cache_key(url);
  } else {
    request.method = "PATCH";
    std::string mode;
    JsonWriter w(request.body, JsonLayout::Compact);
    if (o.circuit_breaker_state_patch_merge) {
      mode = "patch-merge-v1";
      cache_key = merge_cache_key(url);
      const auto keys = update_keys(key, copy, o.circuit_breaker_state_patch_merge_max_keys);
      // The total counts the key even when a success removed it, since its item is still sent as
      // null. A copy of 40 entries without the key gives 41; with a merge limit of 32, the body
      // carries 32 items and truncated is true.
      const uint64_t total = copy.size() + (copy.contains(key) ? 0 : 1);
      w.begin_object();
      w.key("scope_key");
      w.string(key);
      w.key("total_keys");
      w.unsigned_number(total);
      w.key("truncated");
      w.boolean(total > keys.size());
      write_updates(w, keys, copy);
      w.end_object();
    } else if (o.circuit_breaker_state_patch_batch) {
      mode = "patch-batch-v1";
      cache_key = batch_cache_key(url);
      w.begin_object();
      write_updates(w, update_keys(key, copy, o.circuit_breaker_state_patch_batch_max_keys), copy);
      w.end_object();
    } else {
      mode = "patch-v1";
      cache_key = patch_cache_key(url, key);
      write_update_item(w, key, copy);
    }
    request.headers = {{"content-type", "application/json"}, {"x-morvid-breaker-mode", mode},
                       {"x-morvid-breaker-key", key}};
    // There is at least one attempt, even with retry_max_attempts 0.
    attempts = std::max<uint32_t>(o.circuit_breaker_state_patch_retry_max_attempts, 1);
  }
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Each attempt starts from the unconditional request, so if-match and lease headers do not
    // pile up, and if-match is read afresh from the cache.
    HttpRequest r = request;
    if (cas) r.headers.emplace_back("if-match", if_match(cache_key));
    if (!add_common_headers(r, o)) return;
    auto answer = exchange(url, o, r, deadline);
    if (!answer) return;
    const std::string* etag = answer->header("etag");
    if (answer->status < 400) {
      if (cas && etag) store_etag({cache_key}, *etag);
      return;
    }
    // Only with compare-and-swap on, and only on 409 or 412, is the write tried again; the
    // refusal's ETag, when given, replaces the kept one so the next attempt sends it.
    const bool conflict = answer->status == 409 || answer->status == 412;
    if (!cas || !conflict) return;
    if (etag) store_etag({cache_key}, *etag);
    if (!o.circuit_breaker_state_patch) return;  // the document write is never repeated
  }
}

}  // namespace morvid
