// The commits whose Commit record is in the log but whose changes have not
// reached the shared delta yet (a group commit's followers wait between the
// two): the nodes they delete and create, and the order in which they merge.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

namespace morvid {

// The nodes such commits delete and the ids they give nodes. A commit that
// checks what it relies on against the committed graph looks here too: the
// shared delta alone would still show a deleted node, and not yet a created
// one. A leaf lock: taken under any other, holding none.
class UnmergedNodes {
 public:
  // A run of created ids, first to last.
  struct IdRange {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // Most commits create one run (or none): held without an allocation.
  using IdRanges = absl::InlinedVector<IdRange, 1>;

  // One commit's nodes, registered until the hold ends (once its changes
  // are merged, or the commit gave up).
  class Hold {
   public:
    Hold() = default;
    Hold(UnmergedNodes* owner, std::vector<uint64_t> deleted, uint64_t created)
        : owner_(owner), deleted_(std::move(deleted)), created_(created) {}
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), deleted_(std::move(other.deleted_)), created_(other.created_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        deleted_ = std::move(other.deleted_);
        created_ = other.created_;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    void release() {
      if (owner_ != nullptr) owner_->remove(deleted_, created_);
      owner_ = nullptr;
    }
    UnmergedNodes* owner_ = nullptr;
    std::vector<uint64_t> deleted_;
    uint64_t created_ = 0;  // the key of its created ranges; 0: none
  };

  // `created`: the ids the commit gives nodes, as ranges ascending.
  Hold add(std::vector<uint64_t> deleted, IdRanges created) {
    if (deleted.empty() && created.empty()) return {};
    std::lock_guard lock(mutex_);
    for (uint64_t n : deleted) ++counts_[n];
    uint64_t key = 0;
    if (!created.empty()) {
      key = ++next_key_;
      created_.emplace_back(key, std::move(created));
    }
    return Hold(this, std::move(deleted), key);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return counts_.empty() && created_.empty();
  }

  bool deletes(uint64_t node) const {
    std::lock_guard lock(mutex_);
    return counts_.contains(node);
  }

  bool creates(uint64_t node) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, ranges] : created_) {
      auto it = std::upper_bound(ranges.begin(), ranges.end(), node,
                                 [](uint64_t n, const IdRange& r) { return n < r.first; });
      if (it != ranges.begin() && node <= std::prev(it)->last) return true;
    }
    return false;
  }

 private:
  void remove(const std::vector<uint64_t>& deleted, uint64_t created) {
    std::lock_guard lock(mutex_);
    for (uint64_t n : deleted) {
      auto it = counts_.find(n);
      if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }
    if (created == 0) return;
    for (auto& entry : created_) {
      if (entry.first != created) continue;
      std::swap(entry, created_.back());
      created_.pop_back();
      return;
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, uint32_t> counts_;
  // Few entries, by key: the commits between their log write and their
  // merge.
  std::vector<std::pair<uint64_t, IdRanges>> created_;
  uint64_t next_key_ = 0;
};

// Commits merge in the order of their Commit records, so that memory holds
// what a replay of the log gives: numbered under the commit mutex as their
// record is cached, each queues its merge, and the thread whose turn comes
// runs the queued merges in order (core/tx/merge_turn.h). Counters wrap:
// far fewer than 2^32 commits are ever under way.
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
