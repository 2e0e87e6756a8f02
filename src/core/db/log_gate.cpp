#include "core/db/log_gate.h"

#include <optional>

#include "platform/blocking_region.h"
#include "platform/word_wait.h"

namespace morvid {
namespace {

// The passes the calling thread holds, the latest first. Found once per
// entry (a thread-local of a shared library costs a call), and reached
// through the pass from then on.
thread_local GateHolding* t_held = nullptr;

// Out of line, so that its one lookup is kept rather than made again after
// each call an entry makes.
[[gnu::noinline]] GateHolding** held_list() noexcept { return &t_held; }

void hold(GateHolding& h, GateHolding** list, const LogGate& gate, bool exclusive) noexcept {
  h.gate = &gate;
  h.exclusive = exclusive;
  h.list = list;
  h.below = *list;
  *list = &h;
}

// Passes may end in any order (one steps aside while an inner one holds).
void unhold(GateHolding& h) noexcept {
  for (GateHolding** p = h.list; *p != nullptr; p = &(*p)->below) {
    if (*p == &h) {
      *p = h.below;
      return;
    }
  }
}

enum class Held : uint8_t { None, Shared, Exclusive };

Held held_in(const GateHolding* top, const LogGate& gate) noexcept {
  Held held = Held::None;
  for (const GateHolding* h = top; h != nullptr; h = h->below) {
    if (h->gate != &gate) continue;
    if (h->exclusive) return Held::Exclusive;
    held = Held::Shared;
  }
  return held;
}

// Waits once for `word` to move from `old`, letting the embedding program's
// other threads run; false when Ctrl-C ends the wait (only if
// `interruptible`: close does not stop).
bool wait_change(std::optional<BlockingRegion>& region, const std::atomic<uint32_t>& word, uint32_t old,
                 bool interruptible = true) noexcept {
  if (!region) region.emplace();
  if (interruptible) return region->wait_word_change(word, old);
  wait_word_change(word, old, kInterruptPollInterval);
  return true;
}

}  // namespace

DbError gate_error(GateStatus status) {
  if (status == GateStatus::Closed) return DbError::make(DbError::Kind::Closed);
  return interrupted_wait_error();
}

bool ended_at_gate(const DbError& error) noexcept {
  return error.kind() == DbError::Kind::Closed || is_interrupted_wait_error(error);
}

bool LogGate::held_here() const noexcept { return held_in(*held_list(), *this) != Held::None; }

GateStatus LogGate::enter_shared(bool& waited) noexcept {
  waited = false;
  // Counted first, then looked: a claim made before the count is seen here,
  // one made after waits for this entry.
  if (try_enter_shared()) return GateStatus::Ok;
  waited = true;
  // Entered only once the wait is over and the embedding program's lock is
  // taken back: an entry waiting for that lock would hold up the next
  // exclusive entry while the program's threads take their turns at it.
  for (;;) {
    if (const GateStatus s = wait_exclusive_over(); s != GateStatus::Ok) return s;
    if (try_enter_shared()) return GateStatus::Ok;
  }
}

bool LogGate::try_enter_shared() noexcept {
  if ((word_.fetch_add(1, std::memory_order_acq_rel) & (kClaimed | kClosed)) == 0) return true;
  leave_shared();
  return false;
}

void LogGate::leave_shared() noexcept {
  const uint32_t w = word_.fetch_sub(1, std::memory_order_acq_rel);
  // The last entry out wakes the claim waiting for it.
  if ((w & kCount) == 1 && (w & kClaimed) != 0) wake_word_waiters(word_);
}

GateStatus LogGate::claim(bool after_others, bool& claimed) noexcept {
  claimed = false;
  std::optional<BlockingRegion> region;
  uint32_t w = word_.load(std::memory_order_acquire);
  bool others = false;
  for (;;) {
    if ((w & kClosed) != 0) return GateStatus::Closed;
    if ((w & kClaimed) == 0) {
      if (others && !after_others) return GateStatus::Ok;
      // Set whatever the count does meanwhile: entries come and go at will.
      w = word_.fetch_or(kClaimed, std::memory_order_acq_rel);
      if ((w & kClaimed) == 0) break;
      continue;
    }
    others = true;
    if (!wait_change(region, word_, w)) return GateStatus::Interrupted;
    w = word_.load(std::memory_order_acquire);
  }
  claimed = true;
  // New shared entries wait from here on; those under way finish.
  for (w = word_.load(std::memory_order_acquire); (w & kCount) != 0; w = word_.load(std::memory_order_acquire)) {
    if (!wait_change(region, word_, w)) {
      release();
      claimed = false;
      return GateStatus::Interrupted;
    }
  }
  return GateStatus::Ok;
}

void LogGate::release() noexcept {
  word_.fetch_and(~kClaimed, std::memory_order_acq_rel);
  wake_word_waiters(word_);
}

GateStatus LogGate::wait_exclusive_over() const noexcept {
  std::optional<BlockingRegion> region;
  for (uint32_t w = word_.load(std::memory_order_acquire);; w = word_.load(std::memory_order_acquire)) {
    if ((w & kClosed) != 0) return GateStatus::Closed;
    if ((w & kClaimed) == 0) return GateStatus::Ok;
    if (!wait_change(region, word_, w)) return GateStatus::Interrupted;
  }
}

void LogGate::close() noexcept {
  std::optional<BlockingRegion> region;
  uint32_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if ((w & kClosed) != 0) return;
    if ((w & kClaimed) == 0) {
      w = word_.fetch_or(kClaimed, std::memory_order_acq_rel);
      if ((w & kClaimed) == 0) break;
      continue;
    }
    wait_change(region, word_, w, false);
    w = word_.load(std::memory_order_acquire);
  }
  for (w = word_.load(std::memory_order_acquire); (w & kCount) != 0; w = word_.load(std::memory_order_acquire)) {
    wait_change(region, word_, w, false);
  }
  // Left claimed: a group leader that looks finds nobody to wait for.
  word_.fetch_or(kClosed, std::memory_order_acq_rel);
  wake_word_waiters(word_);
}

void LogGate::close_at_once() noexcept {
  word_.fetch_or(kClosed | kClaimed, std::memory_order_acq_rel);
  wake_word_waiters(word_);
}

Status SharedPass::enter() noexcept {
  if (held()) return {};
  waited_ = false;
  GateHolding** list = held_list();
  if (held_in(*list, gate_) != Held::None) {
    state_ = State::Nested;
  } else {
    const GateStatus status = gate_.enter_shared(waited_);
    if (status != GateStatus::Ok) return fail(gate_error(status));
    state_ = State::Counted;
  }
  hold(holding_, list, gate_, false);
  return {};
}

bool SharedPass::try_enter() noexcept {
  if (held()) return true;
  waited_ = false;
  GateHolding** list = held_list();
  if (held_in(*list, gate_) != Held::None) {
    state_ = State::Nested;
  } else if (gate_.try_enter_shared()) {
    state_ = State::Counted;
  } else {
    return false;
  }
  hold(holding_, list, gate_, false);
  return true;
}

void SharedPass::leave() noexcept {
  if (state_ == State::Out) return;
  unhold(holding_);
  if (state_ == State::Counted) gate_.leave_shared();
  state_ = State::Out;
}

Result<bool> ExclusivePass::enter_as(bool after_others) noexcept {
  if (held()) return true;
  GateHolding** list = held_list();
  switch (held_in(*list, gate_)) {
    case Held::Exclusive:
      state_ = State::Nested;
      break;
    case Held::Shared:
      return fail(DbError::Kind::Internal, "a thread inside the log's gate asked for it alone");
    case Held::None: {
      bool claimed = false;
      const GateStatus status = gate_.claim(after_others, claimed);
      if (status != GateStatus::Ok) return fail(gate_error(status));
      if (!claimed) return false;
      state_ = State::Claimed;
      break;
    }
  }
  hold(holding_, list, gate_, true);
  return true;
}

Status ExclusivePass::enter() noexcept {
  MORVID_TRY(enter_as(true));
  return {};
}

Result<bool> ExclusivePass::enter_unless_taken() noexcept { return enter_as(false); }

void ExclusivePass::leave() noexcept {
  if (state_ == State::Out) return;
  unhold(holding_);
  if (state_ == State::Claimed) gate_.release();
  state_ = State::Out;
}

}  // namespace morvid
