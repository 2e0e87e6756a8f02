// What a read or a write touched, as compared by the conflict check at commit.
// Each kind has a fixed text form, which is what a conflict error lists:
//   0 Node          node                       "node:{}"
//   1 Edge          src, etype, dst            "edge:{}:{}:{}"
//   2 NodeProp      node, propkey              "nodeprop:{}:{}"
//   3 EdgeProp      src, etype, dst, propkey   "edgeprop:{}:{}:{}:{}"
//   4 Key           key text                   "key:{}"
//   5 NeighborsOut  node, optional etype       "neighbors_out:{}:{}" / "neighbors_out:{}:*"
//   6 NeighborsIn   node, optional etype       "neighbors_in:{}:{}" / "neighbors_in:{}:*"
//   7 NodeLabels    node                       "nodelabels:{}"
//   8 NodeLabel     node, label                "nodelabel:{}:{}"
//   9 NodeVector    node, propkey              "nodevector:{}:{}"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace morvid {

enum class ConflictKind : uint32_t {
  Node = 0,
  Edge = 1,
  NodeProp = 2,
  EdgeProp = 3,
  Key = 4,
  NeighborsOut = 5,
  NeighborsIn = 6,
  NodeLabels = 7,
  NodeLabel = 8,
  NodeVector = 9,  // the node's vector under a key: written, never read
};

struct ConflictKey {
  ConflictKind kind = ConflictKind::Node;
  uint64_t id = 0;       // node, or edge source
  uint32_t etype = 0;    // edge type (kinds 1, 3; 5 and 6 when has_etype)
  bool has_etype = false;
  uint64_t dst = 0;      // edge destination
  uint32_t sub = 0;      // property key or label
  std::shared_ptr<const std::string> text;  // kind 4 only; never null there

  static ConflictKey node(uint64_t n);
  static ConflictKey edge(uint64_t src, uint32_t etype, uint64_t dst);
  static ConflictKey node_prop(uint64_t n, uint32_t propkey);
  static ConflictKey edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t propkey);
  static ConflictKey key(std::string key_text);
  static ConflictKey key(std::shared_ptr<const std::string> key_text);
  static ConflictKey neighbors_out(uint64_t n, std::optional<uint32_t> etype);
  static ConflictKey neighbors_in(uint64_t n, std::optional<uint32_t> etype);
  static ConflictKey node_labels(uint64_t n);
  static ConflictKey node_label(uint64_t n, uint32_t label);
  static ConflictKey node_vector(uint64_t n, uint32_t propkey);

  friend bool operator==(const ConflictKey& a, const ConflictKey& b);
};

struct ConflictKeyHash {
  size_t operator()(const ConflictKey& k) const noexcept;
};

using ConflictKeySet = std::unordered_set<ConflictKey, ConflictKeyHash>;

// The key's text form (table above).
std::string conflict_key_text(const ConflictKey& k);

}  // namespace morvid
