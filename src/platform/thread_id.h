// Per-thread identities that are unique within the process and never reused
// (OS thread ids are recycled, which would hand one thread's transaction to
// another), and hooks that run when a thread that used them exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace morvid {

// The calling thread's identity: 1 for the first thread that asks, then 2, ...
uint64_t current_thread_id();

// Registers a callback that runs on the calling thread when it exits, with
// the thread's identity. Returns a handle for cancel_thread_exit_hook.
// Callbacks run in registration order; a cancelled one never runs.
uint64_t add_thread_exit_hook(std::function<void(uint64_t thread_id)> hook);
void cancel_thread_exit_hook(uint64_t handle);
// The hooks the calling thread holds now (registered and not cancelled).
size_t thread_exit_hook_count();

// The number of threads this process runs now (the entries of
// /proc/self/task); 0 when that cannot be read.
size_t process_thread_count();

// The number of this process's threads named `name` now (as the system
// holds a thread's name: at most 15 bytes).
size_t process_threads_named(std::string_view name);

}  // namespace morvid
