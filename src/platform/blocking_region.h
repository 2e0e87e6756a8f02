// Waits on other threads or on a timer during which the program embedding
// the library may let its other threads run: the Python module lets go of
// the interpreter lock, so that the threads a wait is for can get on.
#pragma once

namespace morvid {

// Called on entering and leaving a region, on the waiting thread; what the
// first returns is handed to the second. Installed once, before any region
// runs (the Python module does so on import); without them a region does
// nothing.
using BlockingEnter = void* (*)();
using BlockingLeave = void (*)(void*);
void install_blocking_hooks(BlockingEnter enter, BlockingLeave leave);

// Marks a wait. Hold no lock that a thread of the embedding program may need
// while it runs: the caller's runtime lock is taken back at its end, and a
// lock of ours held meanwhile could then deadlock against it.
class BlockingRegion {
 public:
  BlockingRegion() noexcept;
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  void* token_ = nullptr;
};

}  // namespace morvid
