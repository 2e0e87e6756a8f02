#include "metrics/push/shared_state.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "metrics/push/breaker_json.h"
#include "metrics/push/state_service.h"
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

// Readers see the old file or the new one, never a part: the text goes to a
// temporary file beside it, which is renamed over it. Not forced to stable
// storage: breaker state is advice, and a sync per push would cost more than
// the push.
Status replace_file(const std::string& path, const std::string& text) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  auto file = File::open(tmp, OpenMode::Truncate);
  if (!file) return std::unexpected(file.error());
  Status st = file->write_at(0, text.data(), text.size());
  if (st) st = rename_path(tmp, path);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

std::optional<OtlpCircuitBreakerState> load_shared_breaker_state(const std::string& key, const OtlpPushOptions& o) {
  const auto path = state_file(o);
  if (!path) {
    if (auto url = given_text(o.circuit_breaker_state_url)) return load_from_state_service(*url, key, o);
    return std::nullopt;
  }
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  auto entry = find_breaker_entry(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), key);
  return entry ? *entry : std::nullopt;
}

void persist_breaker_state(const OtlpPushOptions& o, const std::string& key, const BreakerRegistry& copy) {
  const auto path = state_file(o);
  if (!path) {
    if (auto url = given_text(o.circuit_breaker_state_url)) persist_to_state_service(*url, key, copy, o);
    return;
  }
  // One writer at a time across processes: read, merge and replace under an
  // advisory lock on a file beside the state file.
  auto lock_file = File::open(*path + ".lock", OpenMode::CreateOrOpen);
  if (!lock_file || !lock_file->lock(0, 0, LockWait::Wait)) return;
  const std::optional<BreakerRegistry> current = read_registry(*path);
  BreakerRegistry merged = current.value_or(BreakerRegistry{});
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
  // A success on a closed breaker changes nothing in the file: no write (the
  // replacement costs far more than the read).
  if (!current || merged != *current) (void)replace_file(*path, serialize_breaker_registry(merged));
  (void)lock_file->unlock(0, 0);
}

}  // namespace morvid
