/*
 * Gives a replication role its name and builds a ReplicationStatus from whichever runtime the
 * engine holds, looking for a primary first, then a replica, and leaving the role Disabled with
 * neither status set otherwise.
 */
#include "replication/status.h"

#include "replication/engine_open.h"

namespace morvid {

std::string_view role_name(ReplicationRole role) {
  switch (role) {
    case ReplicationRole::Primary:
      return "primary";
    case ReplicationRole::Replica:
      return "replica";
    case ReplicationRole::Disabled:
      break;
  }
  // Disabled, and any value outside the enum, both give "disabled".
  return "disabled";
}

ReplicationStatus replication_status(const Engine& engine) {
  ReplicationStatus out;
  if (const PrimaryReplication* primary = primary_of(engine)) {
    out.role = ReplicationRole::Primary;
    out.primary = primary->status();
  } else if (const ReplicaReplication* replica = replica_of(engine)) {
    out.role = ReplicationRole::Replica;
    out.replica = replica->status();
  }
  return out;
}

}  // namespace morvid
