#include "metrics/push/shared_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "metrics/push/exchange_deadline.h"
#include "metrics/push/state_service.h"
#include "platform/blocking_region.h"
#include "platform/fs.h"
#include "platform/name_destination.h"
#include "platform/replaceable_target.h"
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

// The text of the regular file at the name; nothing when it is missing,
// cannot be read, or is anything but a regular file (a FIFO there can never
// hold the push).
std::optional<std::string> read_regular_file(const NameFolder& at) {
  auto file = open_regular_file_at(at);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  std::string text(static_cast<size_t>(*size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(got + 4096 + got / 2);  // grown meanwhile
    const auto n = file->read_at(got, text.data() + got, text.size() - got);
    if (!n) return std::nullopt;
    const bool end = *n < text.size() - got;
    got += *n;
    if (end) break;
  }
  text.resize(got);
  return text;
}

// Whether a file holding `text` is a state file this code may replace: a
// state document (a JSON object, whatever its members), or an empty file
// beside its lock. Nothing here leaves a state file empty (each version is
// written whole before it is renamed in place), but the rename is not
// synced: a power loss soon after the first one can leave the name with no
// bytes, and only after the lock was made. An empty file without a lock
// beside it is someone else's (another program's lock file, a placeholder),
// and so is any other text.
bool ours_to_replace(const std::string& text, bool lock_there) {
  if (text.empty()) return lock_there;
  return is_state_document(text);
}

// The lock beside the state file, as its name leads (a link there is followed).
Result<NameDestination> lock_beside(const NameFolder& state) {
  return where_name_leads(state.beside(state.name() + ".lock"));
}

// Readers see the old file or the new one, never a part (replacing_file.h);
// whatever else came to stand at the name meanwhile (a FIFO, a link to a
// device) is put back, not replaced. Not forced to stable storage: breaker
// state is advice, and a sync per push would cost more than the push.
void replace_state_file(const NameFolder& at, const std::string& text) {
  Result<ReplacingFile> file = ReplacingFile::create(at, ReplaceOptions{Durability::None});
  if (!file || !file->append(text)) return;
  (void)file->commit([](const NameFolder& target, const std::string& temp) {
    return rename_over_replaceable(target, temp, "State");
  });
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
  // Only a regular file, or nothing yet, is shared state: a name that leads
  // to a descriptor (/dev/stdout, /proc/self/fd/1: the program's log, say),
  // a folder, a FIFO or a device is neither read nor written. The file is
  // then read, locked and replaced in the folder where it was found, which
  // another process renaming a folder on the way cannot change.
  Result<NameDestination> there = where_name_leads(std::string(*path));
  if (!there || !replaceable(*there) || !there->end.is_open()) return;
  file_ = std::move(there->end);
  const bool missing = there->leads == Destination::Nothing;
  // A first look, before a lock is made beside someone else's file.
  if (!missing) {
    const Result<NameDestination> lock = lock_beside(*file_);
    const std::optional<std::string> text = read_regular_file(*file_);
    if (!text || !ours_to_replace(*text, lock && lock->leads == Destination::RegularFile)) return;
  }
  if (may_publish) {
    const Result<NameDestination> lock = lock_beside(*file_);
    auto lock_file = lock && replaceable(*lock) && lock->end.is_open() ? open_regular_file_for_writing_at(lock->end)
                                                                       : Result<File>(fail(DbError::io(EINVAL)));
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
  if (missing && !writable_) return;
  std::optional<std::string> text = read_regular_file(*file_);
  if (!text) {
    // Missing still (a state file of ours is never removed), or unreadable.
    struct stat st;
    if (::fstatat(file_->fd(), file_->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      writable_ = false;
    }
    return;
  }
  text_ = std::move(*text);
  if (!ours_to_replace(text_, writable_)) {
    writable_ = false;
    return;
  }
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
  if (!writable_) return;
  std::optional<OtlpCircuitBreakerState> entry;
  if (auto it = copy.find(key_); it != copy.end()) entry = it->second;
  // Nothing to change (a success on a closed breaker): no write, which
  // costs far more than the read.
  if (doc_.document && entry == doc_.entry) return;
  replace_state_file(*file_, write_state_document(doc_, key_, entry));
}

}  // namespace morvid
