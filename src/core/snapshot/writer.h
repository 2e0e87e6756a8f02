// The snapshot writer: turns one consistent picture of the whole graph into
// the bytes of a snapshot (core/snapshot/format.h), held in an image or
// handed to a target as they are made. No I/O of its own, no locks, nothing
// kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/snapshot/image.h"
#include "core/snapshot/input.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// What a snapshot written through a target leaves to its caller.
struct StreamedSnapshot {
  uint64_t size = 0;         // the snapshot length, trailer included
  WrittenSections written;   // see SnapshotImage::written
};

// The snapshot of the graph pulled from `source`, with the names and
// settings of `meta`. The source is pulled once, its nodes to their end and
// then its edges to theirs, before any section is laid out, and never again
// (nor after a refusal): a source may let go of what it holds at its end.
// Refuses with InvalidSnapshot (no image is made; sections already final are
// handed to the compressing threads while the rest is pulled, and dropped):
//  - an edge whose source or destination is not a node
//    ("Edge references missing node(s): src={}, dst={}", the first such edge
//    in the source's order);
//  - a node id above kMaxNodeId, or the same node id twice;
//  - a graph whose sections do not fit their 32-bit sizes and positions.
// A source out of order is an Internal error.
Result<SnapshotImage> build_snapshot(const SnapshotMeta& meta, const SnapshotSource& source);

// The snapshot build_snapshot would make, written through `target` while it
// is made, with the same refusals; after a refusal the target may have been
// given some bytes, but never `finish`.
Result<StreamedSnapshot> stream_snapshot(const SnapshotMeta& meta, const SnapshotSource& source,
                                         const SnapshotTarget& target);

// The snapshot of a graph held in memory (through in_memory_source).
Result<SnapshotImage> build_snapshot(SnapshotInput input);

// The same snapshot as one buffer.
Result<Bytes> write_snapshot(SnapshotInput input);

}  // namespace morvid
