#include "metrics/push/shared_state.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "metrics/push/exchange_deadline.h"
#include "metrics/push/state_service.h"
#include "platform/blocking_region.h"
#include "platform/fs.h"
#include "platform/regular_file.h"
#include "platform/replacing_file.h"
#include "platform/timed_lock.h"

namespace morvid {
namespace {

using SteadyClock = std::chrono::steady_clock;

thread_local SharedStateBudget* current_budget = nullptr;

// A time-out as a duration, held where a deadline from now cannot overflow.
SteadyClock::duration capped_ms(uint64_t ms) {
  return std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
}

// `path` with symbolic links at its end followed, also to a target that does
// not exist yet, so that the link stays and its target is written.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) return path;  // no link (or an absurd one)
    std::string target(buf, static_cast<size_t>(n));
    if (!target.starts_with('/')) {
      const size_t slash = path.rfind('/');
      target.insert(0, slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    }
    path = std::move(target);
  }
  return path;
}

enum class PathKind : uint8_t { Missing, Regular, Other };

PathKind kind_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Other;
  return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

// The text of the regular file at `path`; empty when missing, unreadable or
// anything but a regular file (a FIFO there can never hold the push).
std::string read_regular_file(const std::string& path) {
  std::string text;
  auto file = open_regular_file(path);
  if (!file) return text;
  auto size = file->size();
  if (!size) return text;
  text.resize(static_cast<size_t>(*size));
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(got + 4096 + got / 2);  // grown meanwhile
    const auto n = file->read_at(got, text.data() + got, text.size() - got);
    if (!n) return {};
    const bool end = *n < text.size() - got;
    got += *n;
    if (end) break;
  }
  text.resize(got);
  return text;
}

// Readers see the old file or the new one, never a part (replacing_file.h).
// Not forced to stable storage: breaker state is advice, and a sync per push
// would cost more than the push.
void replace_state_file(const std::string& path, const std::string& text) {
  (void)replace_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), Durability::None);
}

}  // namespace

SharedStateBudget::SharedStateBudget(uint64_t timeout_ms)
    : outer_(current_budget), left_(capped_ms(timeout_ms)) {
  current_budget = this;
}

SharedStateBudget::~SharedStateBudget() { current_budget = outer_; }

SharedBreakerState::SharedBreakerState(const std::string& key, const OtlpPushOptions& o, bool may_publish)
    : key_(key),
      o_(o),
      budget_(current_budget),
      began_(SteadyClock::now()),
      deadline_(began_ + (budget_ ? budget_->left_ : capped_ms(o.timeout_ms))) {
  const auto path = given_text(o.circuit_breaker_state_path);
  if (!path) {
    if (auto url = given_text(o.circuit_breaker_state_url)) {
      service_ = true;
      loaded_ = load_from_state_service(*url, key, o, deadline_);
    }
    return;
  }
  file_ = resolve_links(std::string(*path));
  const PathKind kind = kind_of(*file_);
  if (kind == PathKind::Other) return;
  if (may_publish) {
    auto lock_file = File::open(*file_ + ".lock", OpenMode::CreateOrOpen);
    if (lock_file) {
      switch (lock_by(*lock_file, deadline_, exchange_region())) {
        case TimedLock::Locked:
          lock_ = std::move(*lock_file);
          writable_ = true;
          break;
        case TimedLock::NotInTime:
        case TimedLock::Interrupted:
          return;  // no shared state for this operation
        case TimedLock::Failed:
          break;  // read, as where no lock can be had at all
      }
    }
  }
  if (kind == PathKind::Missing && !writable_) return;
  text_ = read_regular_file(*file_);
  doc_ = read_state_document(text_, key);
  loaded_ = doc_.entry;
}

SharedBreakerState::~SharedBreakerState() {
  if (lock_.is_open()) (void)lock_.unlock(0, 0);
  if (budget_) budget_->left_ = std::max(budget_->left_ - (SteadyClock::now() - began_), SteadyClock::duration::zero());
}

void SharedBreakerState::publish(const BreakerRegistry& copy) {
  if (service_) {
    persist_to_state_service(*given_text(o_.circuit_breaker_state_url), key_, copy, o_, deadline_);
    return;
  }
  if (!writable_ || kind_of(*file_) == PathKind::Other) return;
  std::optional<OtlpCircuitBreakerState> entry;
  if (auto it = copy.find(key_); it != copy.end()) entry = it->second;
  // Nothing to change (a success on a closed breaker): no write, which
  // costs far more than the read.
  if (doc_.document && entry == doc_.entry) return;
  replace_state_file(*file_, write_state_document(doc_, key_, entry));
}

}  // namespace morvid
