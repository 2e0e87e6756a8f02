#include "platform/fork_generation.h"

#include <pthread.h>

namespace morvid {
namespace detail {
std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

// Runs in the child, where the forking thread is the only thread.
void raise_generation_in_child() { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool registered = [] {
  ::pthread_atfork(nullptr, nullptr, &raise_generation_in_child);
  return true;
}();

}  // namespace
}  // namespace morvid
