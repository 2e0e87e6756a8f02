// Opening a database in its replication role: a primary's runtime is opened
// first and attached to the engine through its hooks (commits append to the
// replication log and get their token; group commit is off, so that each
// commit's own log write precedes its frame). Then the committed
// transactions of the database's log that the replication log lacks (a crash
// between the two, frames a crash lost from memory, or a torn tail the open
// cut off) are appended, before any new commit. A replica's runtime (its source paths checked, its cursor
// loaded) is opened first as well and rides on the engine the same way.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "replication/primary.h"
#include "replication/replica.h"
#include "replication/status.h"
#include "util/error.h"

namespace morvid {

Result<std::unique_ptr<Engine>> open_engine(const std::string& path, EngineOptions options);

// The primary runtime of an engine opened as primary, else null.
PrimaryReplication* primary_of(const Engine& engine);
// The replica runtime of an engine opened as replica, else null.
ReplicaReplication* replica_of(const Engine& engine);

}  // namespace morvid
