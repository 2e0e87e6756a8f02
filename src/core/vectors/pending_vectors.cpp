/*
 * The transaction's vector writes live in writes_, one entry per (node, propkey). keys_at_ lists
 * each node's keys so that drop_node erases them without a scan. lengths_ counts the non-null sets
 * per key, so length_of sees only live sets. absorb replays a later transaction through drop_node
 * and write, after recording the key lengths already in force into made_.
 */
#include "core/vectors/pending_vectors.h"

#include <utility>

namespace morvid {

void PendingVectors::write(uint64_t node, uint32_t propkey, SharedVector values) {
  // The first write of a pair inserts a null entry. Only then is propkey appended to keys_at_, so
  // that list never repeats a key.
  auto [it, inserted] = writes_.try_emplace(NodeVectorKey{node, propkey});
  if (inserted) {
    keys_at_[node].push_back(propkey);
  } else {
    // An overwrite first uncounts the old value. If a delete replaces the key's last set, its
    // lengths_ entry goes.
    uncount_set(propkey, it->second);
  }
  // The new value is counted before it is moved into the map; moving first would leave values
  // null.
  count_set(propkey, values);
  it->second = std::move(values);
}

void PendingVectors::drop_node(uint64_t node) {
  dropped_.insert(node);
  auto it = keys_at_.find(node);
  if (it == keys_at_.end()) return;
  for (uint32_t propkey : it->second) {
    auto w = writes_.find(NodeVectorKey{node, propkey});
    // Relies on keys_at_ and writes_ staying in step: every listed key has its entry.
    uncount_set(propkey, w->second);
    writes_.erase(w);
  }
  keys_at_.erase(it);
}

void PendingVectors::absorb(PendingVectors&& later) {
  // Lengths still in force are recorded before later's writes can uncount them. try_emplace keeps
  // a length recorded by an earlier absorb.
  for (const auto& [propkey, length] : lengths_) made_.try_emplace(propkey, length.length);
  for (const auto& [propkey, length] : later.made_) made_.try_emplace(propkey, length);
  // Drops first, so this transaction's writes to a node later deleted go. Later's own writes
  // survive, since its writes_ already lacks those made before its drop.
  for (uint64_t node : later.dropped_) drop_node(node);
  for (auto& [key, values] : later.writes_) write(key.node, key.propkey, std::move(values));
  // Leaves the moved-from transaction empty instead of holding moved-out values.
  later = PendingVectors{};
}

std::optional<SharedVector> PendingVectors::lookup(uint64_t node, uint32_t propkey) const {
  if (auto it = writes_.find(NodeVectorKey{node, propkey}); it != writes_.end()) return it->second;
  // A dropped node with no later write reads as deleted (null). nullopt means these writes decide
  // nothing.
  if (dropped_.contains(node)) return SharedVector{};
  return std::nullopt;
}

std::optional<size_t> PendingVectors::length_of(uint32_t propkey) const {
  auto it = lengths_.find(propkey);
  if (it == lengths_.end()) return std::nullopt;
  return it->second.length;
}

void PendingVectors::count_set(uint32_t propkey, const SharedVector& values) {
  if (!values) return;
  // The length recorded is that of the first set under the key. A later set only raises the count.
  auto [it, inserted] = lengths_.try_emplace(propkey, KeyLength{values->size(), 0});
  it->second.count += 1;
}

void PendingVectors::uncount_set(uint32_t propkey, const SharedVector& values) {
  if (!values) return;
  auto it = lengths_.find(propkey);
  // At zero the entry is erased, so length_of returns nullopt once no set under the key remains.
  if (--it->second.count == 0) lengths_.erase(it);
}

}  // namespace morvid
