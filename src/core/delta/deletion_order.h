// Without MVCC a transaction reads the committed graph as it is, so a node
// its write relied on may be deleted by another commit and its id given a
// node again (upsert_node_by_id) before the transaction commits. Asking at
// commit whether the node exists cannot tell the new node from the old one;
// asking when it was last deleted can. Each merge that deletes nodes draws
// the next number of a counter and notes it for each node it deletes; a
// transaction reads the counter before it looks a node up, and its commit
// refuses when the node's number is later than that.
#pragma once

#include <atomic>
#include <cstdint>

#include <absl/container/flat_hash_map.h>

namespace morvid {

class DeletionOrder {
 public:
  // The merges that deleted nodes so far: read before looking a node up.
  uint64_t now() const { return count_.load(std::memory_order_acquire); }

  // One merge's deletions, as for_each(fn) calling fn(node). Under the delta
  // lock (write), with the merge that makes them visible.
  template <typename ForEach>
  void note(ForEach&& for_each) {
    const uint64_t number = count_.load(std::memory_order_relaxed) + 1;
    bool any = false;
    for_each([&](uint64_t node) {
      last_[node] = number;
      any = true;
    });
    if (any) count_.store(number, std::memory_order_release);
  }

  // Whether a merge numbered past `since` deleted `node`. Under the delta
  // lock (read or write).
  bool deleted_since(uint64_t node, uint64_t since) const {
    if (last_.empty()) return false;
    auto it = last_.find(node);
    return it != last_.end() && it->second > since;
  }

  // Drops what no transaction can ask about any more: every one open reads
  // the counter at `oldest` or later. Under the delta lock (write).
  void forget_up_to(uint64_t oldest) {
    if (oldest >= now()) {
      last_.clear();
      return;
    }
    absl::erase_if(last_, [oldest](const auto& entry) { return entry.second <= oldest; });
  }

  size_t size() const { return last_.size(); }

 private:
  std::atomic<uint64_t> count_{0};
  absl::flat_hash_map<uint64_t, uint64_t> last_;  // node -> number of the merge that last deleted it
};

}  // namespace morvid
