// Database methods of maintenance and statistics: checkpoint,
// background_checkpoint, should_checkpoint, optimize, vacuum, stats, check.
// The checkpoints and stats take the Database lock shared (the core excludes
// them from each other); optimize and vacuum take it for writing. Like close,
// they borrow the object shared: the lock is what keeps other calls out, and
// a call waiting for it lets the interpreter lock go, so an exclusive borrow
// would turn the wait of every call arriving meanwhile into a borrow error.
// The checkpoints, optimize, vacuum and check do their work with the
// interpreter lock let go (letting_python_run).
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/call.h"
#include "bindings/database.h"
#include "bindings/types/maintenance_options.h"
#include "bindings/types/stats.h"

namespace morvid::py::methods {

PyStatus checkpoint(const Database& db);
PyStatus background_checkpoint(const Database& db);
PyResult<bool> should_checkpoint(const Database& db, Defaulted<double, 0.5> threshold);
PyStatus optimize(const Database& db, std::optional<SingleFileOptimizeOptions> options);
PyStatus vacuum(const Database& db, Defaulted<bool, true> shrink_wal, std::optional<ByteCount> min_wal_size);
PyResult<DbStats> stats(const Database& db);
PyResult<CheckResult> check(const Database& db);

}  // namespace morvid::py::methods
