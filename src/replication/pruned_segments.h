// Segment files retention dropped that a crash left behind.
//
// Retention names the new floor in the manifest before it deletes the
// segment files wholly below it: a kill in between leaves those files,
// which no reader opens (the manifest no longer lists them) and no later
// retention would remove. They are the files at segment names that the
// manifest does not list, with ids below the first listed segment that is
// active or holds a frame: retention drops only segments that end below
// the floor, and segments end in id order.
#pragma once

#include <string>

#include "replication/manifest.h"
#include "util/error.h"

namespace morvid {

// Removes those files. Only a regular file at a name that is exactly a
// segment's goes: a link, a folder, a FIFO, a file whose name only looks
// like a segment's, stays as it is. The first failure to remove one is an
// Io error naming it; the files after it are still tried.
Status remove_pruned_segments(const std::string& sidecar, const ReplicationManifest& m);

}  // namespace morvid
