// Beginning and ending the calling thread's transaction on an open database
// (transaction.cpp, commit.cpp). The contracts are those of the SingleFileDB
// methods of the same names, which call these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/db/commit_token.h"
#include "core/db/db_state.h"
#include "core/delta/tx_delta.h"
#include "core/tx/touched_ids.h"
#include "util/error.h"

namespace morvid {

Result<uint64_t> begin_tx(DbState& db, bool read_only, bool bulk);
Status rollback_tx(DbState& db);

// Keeps the deletions the touches of a bulk transaction taken out of the
// thread map may ask about (core/tx/touched_ids.h), as its being open did,
// until its changes are folded or dropped (TxRegistry::folding_deletions).
class KeptDeletions {
 public:
  KeptDeletions() = default;
  // The caller holds the map's lock.
  KeptDeletions(DbState& db, uint64_t since);
  KeptDeletions(KeptDeletions&& other) noexcept;
  KeptDeletions& operator=(KeptDeletions&& other) noexcept;
  ~KeptDeletions();

 private:
  void release();
  std::weak_ptr<DbState> db_;
  uint64_t since_ = 0;
};

// A bulk transaction ended without logging anything: its id and its changes,
// which nothing reads any more but their holder (a folding checkpoint,
// core/maintenance/folding_checkpoint.h, puts them into the file, once the
// ids it touched pass the commit's check).
struct BulkChanges {
  uint64_t txid = 0;
  TxDelta delta;
  // The replica position the transaction logged, which the folding
  // checkpoint makes the database's together with the changes.
  std::optional<ReplicaPosition> replica_position;
  TouchedIds touched;
  KeptDeletions kept;
};

// Ends the calling thread's bulk transaction and hands its changes over. A
// bulk transaction has logged nothing before its commit, so nothing is taken
// back from the log. Refused, the transaction left open: none (NoTransaction),
// one that is not bulk, or one holding node-vector writes (the stores take
// those only at a commit) or creating a node under an id it deleted.
Result<BulkChanges> take_bulk_changes(DbState& db);

// A finished commit: its token (only on a replication primary), and whether
// it was a write commit that reached the log, after which the façade may
// start the automatic checkpoint.
struct CommitOutcome {
  std::optional<CommitToken> token;
  bool wrote = false;
};

// Ends the calling thread's transaction whatever follows. A commit that
// reports failure never becomes durable.
Result<CommitOutcome> commit_tx(DbState& db);

}  // namespace morvid
