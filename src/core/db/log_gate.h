// The one gate to the log. What writes the log passes its shared side: a
// commit (from before its transaction leaves the open ones until its
// changes are in the shared delta), a write transaction's begin (until it
// is registered and its Begin record logged), a new name (from its logging
// until its dictionary holds it), each record an open transaction logs, and
// a Rollback record. What must see the log and the graph stand still passes
// its exclusive side: every checkpoint (automatic, two-phase, blocking, the
// one that folds a bulk transaction), optimize, vacuum, an online backup's
// copy, and close.
//
// A checkpoint carries the open transactions over and empties the log; one
// record logged while it runs would be in neither the snapshot it writes
// nor the log it keeps, and a commit between leaving the open transactions
// and reaching the shared delta would be lost the same way. The gate keeps
// both out, whatever thread or runtime lock the writer runs under: no rule
// leans on the embedding program's own lock.
//
// Exclusive entries are preferred: once one is claimed, new shared entries
// wait while those under way finish (a group leader ends its window once it
// sees the claim), so that under any load of commits a checkpoint gets in.
//
// One waitable word holds it all: the shared entries under way, the claim,
// and whether the gate is closed. Its waits let the embedding program's
// other threads run (platform/blocking_region.h), ask about Ctrl-C at least
// every kInterruptPollInterval and end on close, and say which of these
// ended them. A wait lasts as long as work already under way: a commit, a
// write or a checkpoint.
//
// A thread may enter a gate it holds already: the inner entry passes
// through. A thread holding only the shared side cannot take the exclusive
// one (it would wait for itself): that entry fails as an internal error.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/error.h"

namespace morvid {

enum class GateStatus : uint8_t { Ok, Interrupted, Closed };

// The error of a wait that did not end in Ok: interrupted_wait_error() or
// Closed ("Database is closed").
DbError gate_error(GateStatus status);
// Whether `error` is one gate_error() gives: the call entered nothing and did
// nothing, and is no failure to warn about.
bool ended_at_gate(const DbError& error) noexcept;

class LogGate {
 public:
  LogGate() = default;
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Whether an exclusive entry holds the gate or waits for it: a group
  // leader stops waiting for companions, who could not commit meanwhile.
  bool exclusive_claimed() const noexcept {
    return (word_.load(std::memory_order_acquire) & kClaimed) != 0;
  }
  // The shared entries under way (a figure for tests and diagnostics).
  uint32_t shared_entries() const noexcept { return word_.load(std::memory_order_acquire) & kCount; }
  // Whether the calling thread holds this gate, either side.
  bool held_here() const noexcept;

  // Waits until no exclusive entry holds the gate or waits for it.
  GateStatus wait_exclusive_over() const noexcept;

  // Closes the gate for good: once the entries under way are out (waiting
  // for them, Ctrl-C aside), every entry and wait ends with Closed. The
  // calling thread must not hold the gate.
  void close() noexcept;
  // In a database released without a close: wakes the waiters, who find it
  // closed; waits for nobody.
  void close_at_once() noexcept;

 private:
  friend class SharedPass;
  friend class ExclusivePass;

  static constexpr uint32_t kClosed = 1u << 31;
  static constexpr uint32_t kClaimed = 1u << 30;
  static constexpr uint32_t kCount = kClaimed - 1;  // shared entries under way

  GateStatus enter_shared(bool& waited) noexcept;
  bool try_enter_shared() noexcept;
  void leave_shared() noexcept;
  // Claims the exclusive side, then waits for the shared entries under way.
  // `after_others`: while another holds or claims it, waits for its end and
  // claims it then; otherwise waits for its end and returns Ok unclaimed.
  GateStatus claim(bool after_others, bool& claimed) noexcept;
  void release() noexcept;

  std::atomic<uint32_t> word_{0};
};

// A pass's place among those the calling thread holds (log_gate.cpp).
struct GateHolding {
  const LogGate* gate = nullptr;
  bool exclusive = false;
  GateHolding* below = nullptr;
  GateHolding** list = nullptr;  // the thread's list, found once per entry
};

// The shared side, for its lifetime from enter() on.
class SharedPass {
 public:
  explicit SharedPass(LogGate& gate) noexcept : gate_(gate) {}
  ~SharedPass() { leave(); }
  SharedPass(const SharedPass&) = delete;
  SharedPass& operator=(const SharedPass&) = delete;

  // Waits while an exclusive entry holds or claims the gate. Fails
  // (interrupted, closed) having entered nothing.
  Status enter() noexcept;
  // Enters only when no exclusive entry holds or claims the gate.
  bool try_enter() noexcept;
  // Out again (nothing when not in); enter() may follow.
  void leave() noexcept;
  bool held() const noexcept { return state_ != State::Out; }
  // Whether the last enter() had to wait: whatever it looked at before may
  // have changed meanwhile.
  bool waited() const noexcept { return waited_; }

 private:
  enum class State : uint8_t { Out, Counted, Nested };

  LogGate& gate_;
  State state_ = State::Out;
  bool waited_ = false;
  GateHolding holding_;
};

// The exclusive side, for its lifetime from enter() on.
class ExclusivePass {
 public:
  explicit ExclusivePass(LogGate& gate) noexcept : gate_(gate) {}
  ~ExclusivePass() { leave(); }
  ExclusivePass(const ExclusivePass&) = delete;
  ExclusivePass& operator=(const ExclusivePass&) = delete;

  // Waits for other exclusive entries to end, then for the shared entries
  // under way.
  Status enter() noexcept;
  // As enter(), but when another exclusive entry holds or claims the gate,
  // waits for its end and returns false without entering: it did the work.
  Result<bool> enter_unless_taken() noexcept;
  void leave() noexcept;
  bool held() const noexcept { return state_ != State::Out; }

 private:
  enum class State : uint8_t { Out, Claimed, Nested };
  Result<bool> enter_as(bool after_others) noexcept;

  LogGate& gate_;
  State state_ = State::Out;
  GateHolding holding_;
};

}  // namespace morvid
