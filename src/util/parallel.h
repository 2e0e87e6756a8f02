// Splitting one piece of work over a few threads that end with it, running
// a piece of work beside the caller, and a few threads each running a loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morvid {

// Runs work(0) ... work(parts - 1), each part but the last on a thread of
// its own and the last on the calling thread, and returns once all are done.
// A part whose thread cannot be started runs here, as do those after it, so
// running short of threads slows the work down but never skips any of it.
template <typename Work>
void run_parts(size_t parts, const Work& work) {
  std::vector<std::thread> threads;
  size_t here = parts == 0 ? 0 : parts - 1;
  for (size_t t = 0; t + 1 < parts; ++t) {
    try {
      threads.emplace_back([&work, t] { work(t); });
    } catch (const std::system_error&) {
      here = t;
      break;
    }
  }
  for (size_t t = here; t < parts; ++t) work(t);
  for (std::thread& thread : threads) thread.join();
}

// Counts that `parts` threads made of their items in each of `cells`
// places (counts[part * cells + cell]) become where each part's items of
// each place start, with the places one after another and, within a place,
// the parts in order, so that items keep their order across parts.
// starts[cell] is where a place starts and starts[cells] the total.
template <typename T>
void counts_to_starts(std::span<T> counts, size_t parts, size_t cells, std::span<T> starts) {
  T placed = 0;
  for (size_t c = 0; c < cells; ++c) {
    starts[c] = placed;
    for (size_t p = 0; p < parts; ++p) {
      const T count = counts[p * cells + c];
      counts[p * cells + c] = placed;
      placed += count;
    }
  }
  starts[cells] = placed;
}

// Runs a piece of work on a thread of its own while the caller goes on,
// until the object goes (which waits for it). Where no thread can start,
// the work runs on the calling thread at once, or (Otherwise::Skip) not at
// all. The work must touch nothing the caller touches meanwhile.
class Beside {
 public:
  using Work = std::function<void()>;
  enum class Otherwise { RunHere, Skip };
  explicit Beside(Work work, Otherwise otherwise = Otherwise::RunHere) : work_(std::move(work)) {
    if (!work_) return;
    try {
      thread_ = std::thread([this] { work_(); });
    } catch (const std::system_error&) {
      if (otherwise == Otherwise::RunHere) work_();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Work work_;
  std::thread thread_;
};

// Up to a given number of threads, each running the same loop until it
// returns; join() waits for all of them. Running short of threads starts
// fewer: the caller learns how many started and does the rest itself.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Starts up to `count` more threads running loop(); how many started.
  size_t start(size_t count, const std::function<void()>& loop) {
    size_t started = 0;
    for (; started < count; ++started) {
      try {
        threads_.emplace_back(loop);
      } catch (const std::system_error&) {
        break;
      }
    }
    return started;
  }
  bool empty() const { return threads_.empty(); }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace morvid
