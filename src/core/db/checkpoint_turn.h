// The checkpoints' turn among committing threads.
//
// A checkpoint starts and switches only while no commit is under way (one
// between leaving the open transactions and reaching the shared delta would
// be neither carried over nor collected). Under a steady load of commits
// from several threads, group commit above all (its commits wait in a window
// while the program's other threads run), one is nearly always under way, so
// a checkpoint that merely looked for a free moment would never find one and
// the log would fill. The automatic checkpoint therefore claims a turn:
// commits that have not started wait before they start, a group's leader
// ends its window, the checkpoint waits for the commits under way to finish,
// runs, and hands the turn back. Open transactions go on meanwhile (the
// checkpoint carries them over); only their commits wait. A checkpoint the
// caller asks for takes the turn too: a commit under way, which only
// finishes and which the caller cannot see, is no reason to refuse it.
//
// Two other steps count as commits under way (CommitInFlight), as a
// checkpoint could otherwise miss them: a new name from its logging until
// its dictionary holds it, and a write transaction's begin until it is
// registered (so that one begun while a checkpoint runs logs nothing that
// would make the checkpoint refuse).
//
// These waits let the embedding program's other threads run but do not end
// on a signal: each lasts as long as work already under way (the commits in
// flight, or one checkpoint), never for an outside event.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/db/db_state.h"

namespace morvid {

// Counts a commit as under way (TxRegistry::commits_in_flight) from enter()
// to its destruction; enter() first waits for a checkpoint's turn to end.
class CommitInFlight {
 public:
  CommitInFlight() = default;
  ~CommitInFlight();
  CommitInFlight(const CommitInFlight&) = delete;
  CommitInFlight& operator=(const CommitInFlight&) = delete;

  // Whether it waited for a checkpoint's turn.
  bool enter(DbState& db);
  // No longer under way (its changes are in the shared delta, or it gave
  // up); the destructor then does nothing.
  void leave();

 private:
  std::atomic<uint64_t>* count_ = nullptr;
};

// The turn, claimed by an automatic checkpoint for its lifetime.
class CheckpointTurn {
 public:
  explicit CheckpointTurn(DbState& db) : db_(db) {}
  ~CheckpointTurn();
  CheckpointTurn(const CheckpointTurn&) = delete;
  CheckpointTurn& operator=(const CheckpointTurn&) = delete;

  // Claims the turn and waits until no commit is under way. False when
  // another thread holds the turn: this one then waits for it to end.
  bool take();
  // Claims the turn once other threads' turns are over (take() until it
  // holds the turn), for a checkpoint the caller asked for.
  void take_after_others();

 private:
  DbState& db_;
  bool held_ = false;
};

// Waits until no checkpoint holds the turn (returns at once when none does).
void wait_checkpoint_turn_over(DbState& db);

// Whether a checkpoint holds (or is about to take) the turn: a group's
// leader stops waiting for companions, who could not commit meanwhile.
inline bool checkpoint_turn_wanted(const DbState& db) {
  return db.checkpoints.turn_wanted.load(std::memory_order_acquire) != 0;
}

}  // namespace morvid
