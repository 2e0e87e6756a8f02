// A transaction's node-vector writes, held apart from its graph changes until
// its commit applies them to the vector stores. Vectors belong to ids, not to
// nodes: the stores hold them, and a node's deletion reaches them only as a
// dropped node, whose vectors the commit (and the log replay) removes from
// every store before applying the writes. So a deleted node's vectors never
// come back, neither through a checkpoint nor through a re-created node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/edge_key.h"

namespace morvid {

// A node vector; null marks the vector deleted.
using SharedVector = std::shared_ptr<const std::vector<float>>;

struct NodeVectorKey {
  uint64_t node = 0;
  uint32_t propkey = 0;
  friend bool operator==(const NodeVectorKey&, const NodeVectorKey&) = default;
};
struct NodeVectorKeyHash {
  size_t operator()(const NodeVectorKey& k) const noexcept { return EdgeKeyHash{}(EdgeKey{k.node, k.propkey, 0}); }
};

class PendingVectors {
 public:
  using Writes = std::unordered_map<NodeVectorKey, SharedVector, NodeVectorKeyHash>;

  // A set (values) or a delete (null) of the node's vector under propkey,
  // replacing an earlier write of the same pair.
  void write(uint64_t node, uint32_t propkey, SharedVector values);
  // The node was deleted: its writes here go, so that nothing of them
  // returns if the id is created again, and its vectors are to go from
  // every store.
  void drop_node(uint64_t node);
  // Takes in the writes of a later transaction as its commit applies them
  // after this one's: its dropped nodes first, then its writes.
  void absorb(PendingVectors&& later);

  // What these writes decide of the node's vector under propkey: nothing
  // (the stores answer), or the vector, null when it was deleted here or its
  // node was deleted with no write after.
  std::optional<SharedVector> lookup(uint64_t node, uint32_t propkey) const;
  // The length of the vectors set here under propkey, if any is set (the
  // live writes keep them one length: the store the commit may create takes
  // it).
  std::optional<size_t> length_of(uint32_t propkey) const;

  // The latest write of each (node, propkey), those of a node before its
  // last deletion gone.
  const Writes& writes() const { return writes_; }
  const std::unordered_set<uint64_t>& dropped_nodes() const { return dropped_; }
  // The length of each key that had vectors set when a later transaction
  // was absorbed: the commits so far made its store with that length (or it
  // had one), even when no set of the key is left among the writes.
  const std::unordered_map<uint32_t, size_t>& store_lengths() const { return made_; }
  bool empty() const { return writes_.empty() && dropped_.empty(); }

 private:
  struct KeyLength {
    size_t length = 0;
    size_t count = 0;  // vectors set here under the key
  };
  void count_set(uint32_t propkey, const SharedVector& values);
  void uncount_set(uint32_t propkey, const SharedVector& values);

  Writes writes_;
  std::unordered_set<uint64_t> dropped_;
  // node -> property keys it has an entry for in writes_.
  std::unordered_map<uint64_t, std::vector<uint32_t>> keys_at_;
  // propkey -> the length of its set vectors and how many there are.
  std::unordered_map<uint32_t, KeyLength> lengths_;
  std::unordered_map<uint32_t, size_t> made_;
};

}  // namespace morvid
