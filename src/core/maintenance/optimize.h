// Optimize: a blocking checkpoint whose snapshot is written with a section
// compression chosen by the caller (none when absent) instead of the
// database's checkpoint compression. The next checkpoint uses that again.
// A node-id map too sparse to be read in place is compressed whatever the
// caller chose, so the file never holds 4 bytes for every id up to the
// largest.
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
