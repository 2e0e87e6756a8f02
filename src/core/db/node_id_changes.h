// Without MVCC a transaction reads the committed graph as it stands, so
// between its look at a node id and its commit other commits may change
// what the id holds: delete its node, give it a node, or both. Asking at
// commit whether the id holds a node cannot tell a node made again from
// the one looked at; asking which merge last deleted it can. So each merge
// that deletes nodes draws the next number of a counter and stamps each node
// it deletes with it; a look reads the counter first, and "deleted since the
// look" is "stamped past what the look read". The commits logged but not
// merged yet (a group commit's followers wait between the two) register
// what they delete and create until they merge. A commit holds every id it
// touched to what the id held at its look against both (core/tx/
// touched_ids.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

namespace morvid {

// A run of node ids, first to last.
struct IdRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
// Most transactions hold one run (or none): held without an allocation.
using IdRanges = absl::InlinedVector<IdRange, 1>;

// Adds `id` to ranges that ids come to mostly ascending: it extends the last
// run when it follows it, else starts a run.
inline void add_to_ranges(IdRanges& ranges, uint64_t id) {
  if (!ranges.empty() && ranges.back().last + 1 == id) {
    ranges.back().last = id;
  } else {
    ranges.push_back({id, id});
  }
}

// Whether ranges sorted by `first`, none overlapping, hold `id`.
inline bool ranges_hold(const IdRanges& ranges, uint64_t id) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), id, [](uint64_t n, const IdRange& r) { return n < r.first; });
  return it != ranges.begin() && id <= std::prev(it)->last;
}

class NodeIdChanges {
 public:
  // ---- merged deletions, under the delta lock (the counter excepted) ----

  // The merges that deleted nodes so far: read before a look.
  uint64_t now() const { return count_.load(std::memory_order_acquire); }

  // One merge's deletions, as for_each(fn) calling fn(node). Under the delta
  // lock (write), with the merge that makes them visible.
  template <typename ForEach>
  void note_merged_deletions(ForEach&& for_each) {
    const uint64_t number = count_.load(std::memory_order_relaxed) + 1;
    bool any = false;
    for_each([&](uint64_t node) {
      last_deleted_[node] = number;
      any = true;
    });
    if (any) count_.store(number, std::memory_order_release);
  }

  // Whether a merge numbered past `since` deleted `node`. Under the delta
  // lock (read or write).
  bool deleted_since(uint64_t node, uint64_t since) const {
    if (last_deleted_.empty()) return false;
    auto it = last_deleted_.find(node);
    return it != last_deleted_.end() && it->second > since;
  }

  // Drops what no look can ask about any more: every one still to be
  // checked read the counter at `oldest` or later. Under the delta lock
  // (write).
  void forget_up_to(uint64_t oldest) {
    if (oldest >= now()) {
      last_deleted_.clear();
      return;
    }
    absl::erase_if(last_deleted_, [oldest](const auto& entry) { return entry.second <= oldest; });
  }

  size_t stamped_count() const { return last_deleted_.size(); }

  // ---- commits logged and not merged: a leaf lock of their own ----

  // One commit's changes, registered until the hold ends (once they are
  // merged, or the commit gave up).
  class Hold {
   public:
    Hold() = default;
    Hold(NodeIdChanges* owner, std::vector<uint64_t> deleted, uint64_t created)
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
      if (owner_ != nullptr) owner_->remove_unmerged(deleted_, created_);
      owner_ = nullptr;
    }
    NodeIdChanges* owner_ = nullptr;
    std::vector<uint64_t> deleted_;
    uint64_t created_ = 0;  // the key of its created ranges; 0: none
  };

  // `created`: the ids the commit gives nodes, as ranges ascending.
  Hold add_unmerged(std::vector<uint64_t> deleted, IdRanges created) {
    if (deleted.empty() && created.empty()) return {};
    std::lock_guard lock(unmerged_mutex_);
    for (uint64_t n : deleted) ++unmerged_deleted_[n];
    uint64_t key = 0;
    if (!created.empty()) {
      key = ++next_key_;
      unmerged_created_.emplace_back(key, std::move(created));
    }
    return Hold(this, std::move(deleted), key);
  }

  // What the unmerged commits change, asked under one hold of their lock.
  class UnmergedLook {
   public:
    explicit UnmergedLook(const NodeIdChanges& changes) : changes_(changes), lock_(changes.unmerged_mutex_) {}
    bool deletes(uint64_t node) const {
      return !changes_.unmerged_deleted_.empty() && changes_.unmerged_deleted_.contains(node);
    }
    bool creates(uint64_t node) const {
      for (const auto& [key, ranges] : changes_.unmerged_created_) {
        if (ranges_hold(ranges, node)) return true;
      }
      return false;
    }

   private:
    const NodeIdChanges& changes_;
    std::lock_guard<std::mutex> lock_;
  };

 private:
  void remove_unmerged(const std::vector<uint64_t>& deleted, uint64_t created) {
    std::lock_guard lock(unmerged_mutex_);
    for (uint64_t n : deleted) {
      auto it = unmerged_deleted_.find(n);
      if (it != unmerged_deleted_.end() && --it->second == 0) unmerged_deleted_.erase(it);
    }
    if (created == 0) return;
    for (auto& entry : unmerged_created_) {
      if (entry.first != created) continue;
      std::swap(entry, unmerged_created_.back());
      unmerged_created_.pop_back();
      return;
    }
  }

  std::atomic<uint64_t> count_{0};
  absl::flat_hash_map<uint64_t, uint64_t> last_deleted_;  // node -> number of the merge that last deleted it

  mutable std::mutex unmerged_mutex_;
  std::unordered_map<uint64_t, uint32_t> unmerged_deleted_;  // node -> how many unmerged commits delete it
  // Few entries, by key: the commits between their log write and their
  // merge.
  std::vector<std::pair<uint64_t, IdRanges>> unmerged_created_;
  uint64_t next_key_ = 0;
};

}  // namespace morvid
