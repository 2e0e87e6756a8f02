#include "bindings/held_locks.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <span>
#include <utility>
#include <vector>

#include "bindings/poison_lock.h"
#include "bindings/py_ref.h"

namespace morvid::py {
namespace {

// What the calling thread put off while it held a lock of ours.
struct PutOff {
  // The locks held, in the order taken (a lock taken again is there twice):
  // the count, and the first kKept of them, which is as deep as calls nest.
  static constexpr int kKept = 8;
  int locks = 0;
  std::array<const PoisonLock*, kKept> held{};
  std::span<const PoisonLock* const> kept() const { return {held.data(), static_cast<size_t>(std::min(locks, kKept))}; }
  PyObject* raise_type = nullptr;  // none when null
  std::string raise_message;
  bool interrupted = false;  // Ctrl-C noted, its handler not run yet
  std::vector<PyRef> drops;
};

thread_local PutOff t_put_off;

// With the last lock let go (and the interpreter lock held).
void settle(PutOff& p) {
  // Taken out first: a finalizer run below may take a lock of ours again.
  PyObject* const type = std::exchange(p.raise_type, nullptr);
  const std::string message = std::exchange(p.raise_message, {});
  const bool interrupted = std::exchange(p.interrupted, false);
  std::exchange(p.drops, {}).clear();  // finalizers, before the exception is set
  if (type) raise_error(type, message);
  if (!interrupted) return;
  // The note took the signal out of the interpreter's hands; give it back.
  PyErr_SetInterruptEx(SIGINT);
  if (!PyErr_Occurred()) return;  // the call succeeded: the interpreter runs the handler next
  PyRef failure = take_exception();
  if (PyErr_CheckSignals() == 0) restore_exception(std::move(failure));
}

}  // namespace

bool holding_locks() noexcept { return t_put_off.locks > 0; }

bool holds_lock(const PoisonLock* lock) noexcept {
  const auto kept = t_put_off.kept();
  return std::find(kept.begin(), kept.end(), lock) != kept.end();
}

bool held_lock_awaited() noexcept {
  for (const PoisonLock* lock : t_put_off.kept()) {
    if (lock->awaited_by_exclusive()) return true;
  }
  return false;
}

void note_lock_taken(const PoisonLock* lock) noexcept {
  PutOff& p = t_put_off;
  if (p.locks < PutOff::kKept) p.held[p.locks] = lock;
  ++p.locks;
}

void note_lock_released(const PoisonLock* lock) noexcept {
  PutOff& p = t_put_off;
  --p.locks;
  // Guards end in the reverse order of their taking.
  if (p.locks < PutOff::kKept && p.held[p.locks] != lock) {
    auto at = std::find(p.held.begin(), p.held.begin() + p.locks, lock);
    if (at != p.held.begin() + p.locks) *at = p.held[p.locks];
  }
  if (p.locks == 0 && (p.raise_type || p.interrupted || !p.drops.empty())) settle(p);
}

void defer_raise(PyObject* type, std::string message) {
  PutOff& p = t_put_off;
  p.raise_type = type;
  p.raise_message = std::move(message);
}

void drop_after_locks(PyRef object) {
  if (holding_locks()) t_put_off.drops.push_back(std::move(object));
}

bool signals_say_stop() noexcept {
  PutOff& p = t_put_off;
  if (p.locks == 0) return PyErr_CheckSignals() != 0;
  if (!p.interrupted && PyOS_InterruptOccurred()) p.interrupted = true;
  return p.interrupted;
}

std::unexpected<PyErrorSet> raise_interrupted() {
  const PutOff& p = t_put_off;
  if (!PyErr_Occurred() && p.raise_type == nullptr) return raise_runtime_error("Interrupted");
  return error_set();
}

}  // namespace morvid::py
