#include "replication/observed_token.h"

#include "replication/catch_up.h"
#include "replication/commit_payload.h"
#include "replication/engine_open.h"
#include "replication/epoch_history.h"

namespace morvid {

bool has_observed(const Engine& engine, const CommitToken& token) {
  if (const PrimaryReplication* primary = primary_of(engine); primary && primary->has_observed(token)) return true;
  ReplicaReplication* replica = replica_of(engine);
  if (!replica) return false;
  const LogPosition applied = replica->cursor().applied();
  if (!token_reached(CommitToken{applied.epoch, applied.log_index}, token)) return false;
  // Only a position that reached the token needs the source's history. A
  // manifest that cannot be read tells of no lost commit. A replica whose
  // position the history left out holds commits of a branch it dropped, and
  // may lack commits of the history before its position: it answers none.
  auto m = read_source_manifest(*replica);
  return !m || (!is_superseded(*m, {token.epoch, token.log_index}) && !is_superseded(*m, applied));
}

}  // namespace morvid
