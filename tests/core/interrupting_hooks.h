// Blocking-region hooks for tests, standing in for the embedding program's:
// they count the regions entered, and the signal check says "interrupted"
// (Ctrl-C) once it has been asked a given number of times.
#pragma once

#include <atomic>

#include "platform/blocking_region.h"

namespace morvid {

// Installed for its lifetime; one at a time.
class InterruptingHooks {
 public:
  explicit InterruptingHooks(int checks_until_interrupt) {
    regions_ = 0;
    checks_left_ = checks_until_interrupt;
    install_blocking_hooks(&enter, &leave, &interrupted);
  }
  ~InterruptingHooks() { install_blocking_hooks(nullptr, nullptr, nullptr); }
  InterruptingHooks(const InterruptingHooks&) = delete;
  InterruptingHooks& operator=(const InterruptingHooks&) = delete;

  int regions() const { return regions_.load(); }

 private:
  static void* enter() {
    regions_.fetch_add(1);
    return nullptr;
  }
  static void leave(void*) {}
  static bool interrupted(void**) { return checks_left_.fetch_sub(1) <= 1; }

  static inline std::atomic<int> regions_{0};
  static inline std::atomic<int> checks_left_{0};
};

}  // namespace morvid
