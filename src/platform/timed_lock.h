// A byte-range lock of a small shared file, waited for up to a deadline:
// tried without blocking, then again after pauses that let the embedding
// program's other threads run and end on Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/blocking_region.h"
#include "platform/file.h"
#include "util/error.h"

namespace morvid {

enum class TimedLock : uint8_t { Locked, NotInTime, Interrupted, Failed };

// Locks the whole of `file` by `deadline`, pausing in `region` (a plain
// sleep when null: nothing then ends the wait early). Failed: an error other
// than the lock being held elsewhere, kept in `failure` when given.
TimedLock lock_by(File& file, std::chrono::steady_clock::time_point deadline, BlockingRegion* region,
                  std::optional<DbError>* failure = nullptr);

}  // namespace morvid
