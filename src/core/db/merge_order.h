// The order in which commits merge into the shared delta: that of their
// Commit records, so that memory holds what a replay of the log gives.
// Numbered under the commit mutex as their record is cached, each queues its
// merge, and the thread whose turn comes runs the queued merges in order
// (core/tx/merge_turn.h). Counters wrap: far fewer than 2^32 commits are
// ever under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include <absl/container/flat_hash_map.h>

namespace morvid {

struct MergeOrder {
  // A commit's merge handed to whichever thread merges in turn (core/tx/
  // merge_turn.h); `done` (word_wait.h) says once it ran or was left out,
  // and the job is then its owner's again: the merging thread touches it no
  // more (its wake-up names the word's address only, which the kernel does
  // not read). It may instead hand the merging role to the job's owner.
  struct Job {
    const std::function<void()>* run = nullptr;                   // none: a commit that gave up
    const std::function<std::optional<bool>()>* ready = nullptr;  // none: it may run
    std::exception_ptr error;                                     // what `run` threw, for its owner
    std::atomic<uint32_t> done{0};
  };
  std::atomic<uint32_t> numbered{0};  // the next commit's number; under the commit mutex
  std::mutex mutex;                   // over the three below; a job's `ready` may lock under it
  uint32_t merged = 0;                // the number whose turn it is
  bool merging = false;               // a thread is running the queued jobs in turn
  absl::flat_hash_map<uint32_t, Job*> queued;  // by number; each owned by its waiting commit
};

}  // namespace morvid
