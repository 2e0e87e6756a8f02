// Whether a shared_ptr is the one reference to its object, so that its
// holder may change the object in place or take it apart.
#pragma once

#include <atomic>
#include <memory>

namespace morvid {

// Other holders let go of their references on their own threads, without a
// lock the caller holds: the fence orders their last reads of the object
// before whatever the caller does to it next. A reference can only be
// copied from one the caller can see, so none appears meanwhile as long as
// the caller's own references are guarded from other copiers.
//
// ThreadSanitizer does not see fences: in its builds the holders let go
// under a lock the caller then takes (see GraphState::release_delta), which
// it does see.
template <typename T>
bool sole_owner(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

}  // namespace morvid
