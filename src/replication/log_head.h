// Where a primary's replication log stands, as a reader in any process sees
// it. Outside a rotation, a checkpoint or a close the primary leaves
// manifest.json behind its active segment (rewriting it at every commit
// would cost more than the commit), so the head is the manifest's, moved up
// to the last whole frame of the active segment.
#pragma once

#include <string>

#include "replication/manifest.h"
#include "util/error.h"

namespace morvid {

// The sidecar's manifest with head_log_index (and the active segment's end)
// raised to the last whole frame of the active segment, when that frame is
// of the manifest's epoch and past its head. A frame the writer has not
// finished, or damage, ends the scan without an error.
Result<ReplicationManifest> read_manifest_at_log_head(const std::string& sidecar);

}  // namespace morvid
