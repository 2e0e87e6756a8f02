// Optimize: a blocking checkpoint whose snapshot is written with a section
// compression chosen by the caller (none when absent) instead of the
// database's checkpoint compression. The next checkpoint uses that again.
#pragma once

#include <optional>

#include "core/compression.h"
#include "core/db/db_state.h"
#include "util/error.h"

namespace morvid {

// Refuses as a checkpoint does, then waits while a two-phase checkpoint is
// under way, then checkpoints with `compression`.
Status optimize_single_file(DbState& db, const std::optional<CompressionOptions>& compression);

}  // namespace morvid
