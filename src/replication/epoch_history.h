// How the epochs of a replication log chain its frames into one history.
//
// An epoch usually goes on where the one before it ended: its first frame
// takes the next log index. After a sync-off primary was killed, its segment
// files can hold frames of commits its database lost; the epoch it reopens in
// records (an EpochStart of the manifest) the last frame its database held.
// The frames of earlier epochs after that one are superseded: no replica may
// apply them, and a replica that did holds commits the primary lost. Their
// tokens name commits no database holds. The starts are kept for as long as
// the sidecar lives (retention does not drop them): a token of a lost commit
// stays lost after its frames were pruned.
#pragma once

#include <cstdint>
#include <string>

#include "replication/log_position.h"
#include "replication/manifest.h"

namespace morvid {

// The start of a later epoch that the frame at `at` lies past, if any.
const EpochStart* superseding_start(const ReplicationManifest& m, LogPosition at);
inline bool is_superseded(const ReplicationManifest& m, LogPosition at) { return superseding_start(m, at) != nullptr; }

// Whether the frame at `next` is the one that comes right after `last` in
// the history: the next index of the same epoch, or the first frame after
// the latest start recorded between their epochs, when that start follows
// `last` (promotions since it record none and go on from it). Without such
// a start the epochs go on by log index.
bool comes_next(const ReplicationManifest& m, LogPosition last, LogPosition next);

// Words for what a start's epoch follows, for messages: "epoch 3 follows
// 1:25", "epoch 3 begins at an empty database", "epoch 3 follows the start
// of epoch 1, before its first frame", or, for a start that follows none,
// that its history begins on data no earlier position holds.
std::string start_text(const EpochStart& s);

// The start of the latest epoch that records one, if any.
const EpochStart* last_start(const ReplicationManifest& m);

// That start, while no frame came after it (in its epoch, or in the
// promotions since, which record none): the history still ends at the
// position it follows. Null otherwise.
const EpochStart* start_with_no_frame(const ReplicationManifest& m);

// Whether the history holds a frame after `applied` (a position on it).
bool history_goes_past(const ReplicationManifest& m, LogPosition applied);

}  // namespace morvid
