// Splitting one piece of work over a few threads that end with it.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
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

}  // namespace morvid
