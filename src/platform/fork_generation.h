// Which process this is, as far as state inherited through fork() goes: a
// forked child shares its parent's open files, locks and memory image but
// none of its other threads, so state made before the fork must not be
// written, unlocked or joined from the child.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvid {

namespace detail {
extern std::atomic<uint64_t> g_fork_generation;
}  // namespace detail

// 0 in the process that loaded this code; raised by one in every process
// forked from it (and again in their children). State that records the
// value when it is made belongs to another process when the value differs.
// One relaxed load: cheap enough for every call.
inline uint64_t fork_generation() noexcept { return detail::g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace morvid
