// The process-wide state that primaries of one sidecar share, each registry a
// map behind its own mutex, keyed by the canonical sidecar path, created on
// first use and never emptied:
//  - the held "primary.lock", so that a second primary of this process on
//    the sidecar is refused with a message of its own;
//  - the sidecar mutex that serialises appends and maintenance;
//  - the epoch fence: the highest epoch announced for the sidecar, so that a
//    primary of an older epoch is refused writes.
// Weak entries whose target no primary holds any more are replaced by the
// next open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "util/error.h"

namespace morvid {

// The open "primary.lock" on which the exclusive OS lock is held; closing
// the file (when the last holder drops it) releases the lock.
struct PrimaryLock {
  File file;
};

struct EpochFence {
  std::atomic<uint64_t> value{0};
  // Raises the value to at least `epoch`.
  void raise_to(uint64_t epoch);
};

// Locks "primary.lock" in `sidecar` without waiting: one primary per
// sidecar. Held by another database of this process: LockFailed "primary
// sidecar lock is held by another database of this process: {path}"; held
// elsewhere: LockFailed "primary sidecar lock is held by another process:
// {path} ({os error})". The file holds the unclean mark, so anything but a
// regular file at its name (a link, a FIFO, a folder) is refused as
// open_in_place_file_for_writing refuses it, naming the file.
Result<std::shared_ptr<PrimaryLock>> acquire_primary_lock(const std::string& sidecar, const std::string& key);
std::shared_ptr<std::mutex> sidecar_mutex_for(const std::string& key);
// The sidecar's fence, created holding `epoch`, and raised to at least it.
std::shared_ptr<EpochFence> epoch_fence_for(const std::string& key, uint64_t epoch);

}  // namespace morvid
