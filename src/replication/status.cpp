#include "replication/status.h"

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
  return "disabled";
}

// A database opens only with replication disabled so far: no runtime, so no
// status. The primary and replica runtimes report theirs here.
ReplicationStatus replication_status(const SingleFileDB&) { return {}; }

}  // namespace morvid
