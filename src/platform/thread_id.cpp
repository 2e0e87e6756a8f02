/*
 * Hands each thread a process-unique number from a counter, and keeps a per-thread table of exit
 * callbacks that runs when the thread's thread_local table is destroyed. A process-wide registry
 * lists every table, so cancel and count can reach any thread's hooks. Locks are always taken
 * registry first, then a table's own mutex.
 */
#include "platform/thread_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morvid {
namespace {

// Both counters start at 1, so zero never names a thread or a handle.
std::atomic<uint64_t> next_thread_id{1};
std::atomic<uint64_t> next_hook_handle{1};

struct ThreadExitHooks {
  std::mutex mu;  // cancel may come from another thread
  std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> hooks;
  uint64_t thread_id = 0;

  // Hooks run in registration order with no lock held. The list is swapped out under the lock
  // first, so a hook never runs while this table's mutex is taken.
  ~ThreadExitHooks() {
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> run;
    {
      std::lock_guard lock(mu);
      run.swap(hooks);
    }
    for (auto& [handle, hook] : run) {
      if (hook) hook(thread_id);
    }
  }
};

// Every live hook table, so cancel can find a hook registered on any thread.
std::mutex registry_mu;
std::vector<ThreadExitHooks*>& registry() {
  // Allocated and never freed. The registry therefore outlives static destruction, and a thread
  // exiting late can still erase its table.
  static auto* tables = new std::vector<ThreadExitHooks*>();
  return *tables;
}

struct Registered {
  ThreadExitHooks hooks;
  Registered() {
    std::lock_guard lock(registry_mu);
    registry().push_back(&hooks);
  }
  // This body runs before the member `hooks` is destroyed. The table therefore leaves the registry
  // before its hooks run, and a concurrent cancel can no longer reach it.
  ~Registered() {
    {
      std::lock_guard lock(registry_mu);
      auto& r = registry();
      std::erase(r, &hooks);
    }
  }
};

thread_local uint64_t tls_thread_id = 0;

}  // namespace

uint64_t current_thread_id() {
  // Zero marks an id not yet drawn. Relaxed order suffices because only the uniqueness of each
  // value matters.
  if (tls_thread_id == 0) tls_thread_id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return tls_thread_id;
}

uint64_t add_thread_exit_hook(std::function<void(uint64_t)> hook) {
  // Constructed on the thread's first registration only, which is what enters its table in the
  // registry.
  thread_local Registered table;
  const uint64_t me = current_thread_id();
  const uint64_t handle = next_hook_handle.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(table.hooks.mu);
  // thread_exit_hook_count finds a thread's table by this field, so a thread that never added a
  // hook counts 0.
  table.hooks.thread_id = me;
  table.hooks.hooks.emplace_back(handle, std::move(hook));
  return handle;
}

void cancel_thread_exit_hook(uint64_t handle) {
  // Erased, not just emptied: a thread that opens and closes databases for
  // ever would otherwise keep a slot per database, and every cancel would
  // walk them all.
  std::lock_guard lock(registry_mu);
  // Handles are unique, so the first table that erases one ends the search.
  for (ThreadExitHooks* t : registry()) {
    std::lock_guard inner(t->mu);
    if (std::erase_if(t->hooks, [handle](const auto& entry) { return entry.first == handle; }) != 0) return;
  }
}

size_t thread_exit_hook_count() {
  std::lock_guard lock(registry_mu);
  const uint64_t me = current_thread_id();
  for (ThreadExitHooks* t : registry()) {
    std::lock_guard inner(t->mu);
    if (t->thread_id == me) return t->hooks.size();
  }
  return 0;
}

size_t process_thread_count() {
  size_t n = 0;
  // Each task entry is one thread; names starting with '.' are the "." and ".." links.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

size_t process_threads_named(std::string_view name) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char comm[64] = {};
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Reads at most 63 bytes, so comm stays zero-terminated. The trailing newline is dropped
      // below before comparing, and a thread whose file cannot be opened or read does not match.
      const ssize_t got = ::read(fd, comm, sizeof comm - 1);
      ::close(fd);
      std::string_view text(comm, got > 0 ? static_cast<size_t>(got) : 0);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      n += text == name;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace morvid
