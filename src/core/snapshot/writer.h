// The snapshot writer: turns one consistent picture of the whole graph into
// the bytes of a snapshot (core/snapshot/format.h). Pure and in memory: no
// I/O, no locks, nothing kept between calls.
#pragma once

#include "core/snapshot/input.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// The snapshot bytes, trailer included. Refuses with InvalidSnapshot, before
// building any section:
//  - an edge whose source or destination is not a node of `nodes`
//    ("Edge references missing node(s): src={}, dst={}", the first such edge);
//  - a node id above kMaxNodeId, or the same node id twice;
//  - a graph whose sections do not fit their 32-bit sizes and positions.
// Sections are written straight into the returned buffer, which is sized once.
Result<Bytes> write_snapshot(SnapshotInput input);

}  // namespace morvid
