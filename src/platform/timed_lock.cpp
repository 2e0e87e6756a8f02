/*
 * Polls a non-blocking whole-file lock until it is taken, the deadline passes, the region reports
 * an interrupt, or an error other than contention appears. Between tries it sleeps for a pause
 * that doubles up to a cap.
 */
#include "platform/timed_lock.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace morvid {

namespace {

// Between tries: short at first, since holders keep such a lock for one
// small file, longer later.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

// These are the codes a non-blocking byte-range lock gives when a conflicting lock is held. Any
// other code ends the wait as Failed.
bool held_elsewhere(const DbError& e) { return e.os_code() == EAGAIN || e.os_code() == EACCES; }

}  // namespace

TimedLock lock_by(File& file, std::chrono::steady_clock::time_point deadline, BlockingRegion* region,
                  std::optional<DbError>* failure) {
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    const Status got = file.lock(0, 0, LockWait::Fail);
    if (got) return TimedLock::Locked;
    if (!held_elsewhere(got.error())) {
      if (failure) *failure = got.error();
      return TimedLock::Failed;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after a try, so a deadline already past still gets one attempt.
    if (now >= deadline) return TimedLock::NotInTime;
    const auto nap = std::min<std::chrono::steady_clock::duration>(pause, deadline - now);
    if (region) {
      if (!region->sleep_for(nap)) return TimedLock::Interrupted;
    } else {
      std::this_thread::sleep_for(nap);
    }
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms each, and each nap is cut to what remains before
    // the deadline.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace morvid
