#include "metrics/push/shared_state.h"

#include <filesystem>

#include "metrics/push/breaker_json.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace morvid {
namespace {

// The configured state file, with a symbolic link at it resolved, so the
// link stays and its target is replaced.
std::optional<std::string> state_file(const OtlpPushOptions& o) {
  const auto path = given_text(o.circuit_breaker_state_path);
  if (!path) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(*path), ec);
  return ec ? std::string(*path) : resolved.string();
}

std::optional<BreakerRegistry> read_registry(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = parse_breaker_registry(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<OtlpCircuitBreakerState> load_shared_breaker_state(const std::string& key, const OtlpPushOptions& o) {
  const auto path = state_file(o);
  if (!path) return std::nullopt;
  auto reg = read_registry(*path);
  if (!reg) return std::nullopt;
  auto it = reg->find(key);
  if (it == reg->end()) return std::nullopt;
  return it->second;
}

void persist_breaker_state(const OtlpPushOptions& o, const std::string& key, const BreakerRegistry& copy) {
  const auto path = state_file(o);
  if (!path) return;
  // One writer at a time across processes: read, merge and replace under an
  // advisory lock on a file beside the state file.
  auto lock_file = File::open(*path + ".lock", OpenMode::CreateOrOpen);
  if (!lock_file || !lock_file->lock(0, 0, LockWait::Wait)) return;
  BreakerRegistry merged = read_registry(*path).value_or(BreakerRegistry{});
  for (const auto& [k, state] : copy) {
    if (k == key) continue;
    merge_shared_breaker_entry(merged, k, state);
    merged[k].half_open_in_flight = state.half_open_in_flight;
  }
  // The operation's own key is written as this process decided it, removal included.
  if (auto it = copy.find(key); it != copy.end()) {
    merged.insert_or_assign(key, it->second);
  } else {
    merged.erase(key);
  }
  const std::string text = serialize_breaker_registry(merged);
  (void)atomic_replace(*path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)lock_file->unlock(0, 0);
}

}  // namespace morvid
