#include "core/view/node_reads.h"

#include <algorithm>
#include <functional>
#include <set>

#include "core/view/version_layer.h"
#include "util/checksum.h"

namespace morvid {

// ---- walk ----

NodeWalk::NodeWalk(const GraphView& v) : NodeWalk(v, shared_order(v)) {}

NodeWalk::NodeWalk(const GraphView& v, std::shared_ptr<const SharedOrder> order) : view_(v), order_(std::move(order)) {
  if (v.tx) tx_created_ = sorted_created(*v.tx);
  if (v.mvcc) {
    for (uint64_t id : v.mvcc->nodes_with_chains()) {
      if (node_listed(v, id) && v.mvcc->node(id) == ChainVerdict::Present) chained_.push_back(id);
    }
    std::sort(chained_.begin(), chained_.end());
  }
  if (v.snapshot) {
    ids_ = v.snapshot->section_data(section::kNodeIds);
    phys_count_ = std::min<uint64_t>(v.snapshot->node_count(), ids_ ? ids_->size() / 8 : 0);
  }
  if (!snapshot_facts(v)->ids_sound && phys_count_ > 0) {
    // Only a damaged file: a slot whose id the id map does not name back is
    // no node (snapshot_phys), and ids out of order can only be put right by
    // sorting the whole listing.
    check_ids_ = true;
    for (auto id = next(); id; id = next()) all_.push_back(*id);
    std::sort(all_.begin(), all_.end());
    all_.erase(std::unique(all_.begin(), all_.end()), all_.end());
    materialized_ = true;
  }
}

std::optional<uint64_t> NodeWalk::snapshot_head() {
  const SharedDelta* shared = view_.shared;
  const TxDelta* tx = view_.tx;
  const bool shared_deletes = shared && shared->any_deleted();
  const bool tx_deletes = tx && tx->any_deleted();
  while (phys_ < phys_count_) {
    const uint64_t id = *u64_at(ids_->bytes, phys_);
    if (check_ids_ && snapshot_phys(view_.snapshot, id) != phys_) {
      ++phys_;
      continue;
    }
    // A deleted node's snapshot version is gone even when created again (the
    // new node comes from the delta's run).
    if ((shared_deletes && shared->is_node_deleted(id)) || (tx_deletes && tx->is_node_deleted(id)) ||
        view_.mvcc) {
      if (node_deleted_above(view_, id, Layer::Snapshot)) {
        ++phys_;
        continue;
      }
    }
    return id;
  }
  return std::nullopt;
}

std::optional<uint64_t> NodeWalk::shared_head() {
  const std::vector<uint64_t>& ids = order_->created;
  while (shared_pos_ < ids.size()) {
    const uint64_t id = ids[shared_pos_];
    if ((view_.tx && view_.tx->is_node_deleted(id)) || (view_.mvcc && node_dead_from(view_, id, Layer::Shared))) {
      ++shared_pos_;
      continue;
    }
    return id;
  }
  return std::nullopt;
}

std::optional<uint64_t> NodeWalk::tx_head() {
  if (tx_pos_ < tx_created_.size()) return tx_created_[tx_pos_];
  return std::nullopt;
}

std::optional<uint64_t> NodeWalk::chain_head() {
  if (chain_pos_ < chained_.size()) return chained_[chain_pos_];
  return std::nullopt;
}

std::optional<uint64_t> NodeWalk::next() {
  if (materialized_) {
    if (all_pos_ < all_.size()) return all_[all_pos_++];
    return std::nullopt;
  }
  const auto a = snapshot_head();
  const auto b = shared_head();
  const auto c = tx_head();
  const auto d = chain_head();
  std::optional<uint64_t> low;
  for (const auto& head : {a, b, c, d}) {
    if (head && (!low || *head < *low)) low = head;
  }
  if (!low) return std::nullopt;
  if (a == low) ++phys_;
  if (b == low) ++shared_pos_;
  if (c == low) ++tx_pos_;
  if (d == low) ++chain_pos_;
  return low;
}

void NodeWalk::seek_after(uint64_t after) {
  if (materialized_) {
    all_pos_ = static_cast<size_t>(std::upper_bound(all_.begin(), all_.end(), after) - all_.begin());
    return;
  }
  uint64_t lo = 0, hi = phys_count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (*u64_at(ids_->bytes, mid) <= after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  phys_ = lo;
  const auto& shared_ids = order_->created;
  shared_pos_ = static_cast<size_t>(std::upper_bound(shared_ids.begin(), shared_ids.end(), after) - shared_ids.begin());
  tx_pos_ = static_cast<size_t>(std::upper_bound(tx_created_.begin(), tx_created_.end(), after) - tx_created_.begin());
  chain_pos_ = static_cast<size_t>(std::upper_bound(chained_.begin(), chained_.end(), after) - chained_.begin());
}

// ---- listing and counts ----

std::vector<uint64_t> list_nodes(const GraphView& v) {
  std::vector<uint64_t> ids;
  NodeWalk walk(v);
  for (auto id = walk.next(); id; id = walk.next()) ids.push_back(*id);
  return ids;
}

namespace {

// The count of view `above` = the count of `beneath` (the same view without
// its top delta `top`) with `top`'s deletions and creations applied.
template <class Delta>
uint64_t apply_node_layer(uint64_t count, const GraphView& beneath, const Delta& top) {
  top.for_each_deleted([&](uint64_t id) {
    if (node_listed(beneath, id)) --count;
  });
  top.for_each_created([&](uint64_t id, const NodeDelta&) {
    // Already counted beneath unless this delta deleted that version.
    if (!node_listed(beneath, id) || top.is_node_deleted(id)) ++count;
  });
  return count;
}

uint64_t walk_count(const GraphView& v, std::shared_ptr<const SharedOrder> order) {
  uint64_t count = 0;
  NodeWalk walk(v, std::move(order));
  while (walk.next()) ++count;
  return count;
}

}  // namespace

uint64_t count_nodes_layered(const GraphView& without_tx, std::shared_ptr<const SharedOrder> order) {
  const auto facts = snapshot_facts(without_tx);
  if (!facts->ids_sound) return walk_count(without_tx, std::move(order));
  uint64_t count = facts->nodes;
  if (without_tx.shared) {
    GraphView snapshot_only;
    snapshot_only.snapshot = without_tx.snapshot;
    count = apply_node_layer(count, snapshot_only, *without_tx.shared);
  }
  return count;
}

uint64_t count_nodes(const GraphView& v) {
  const auto order = shared_order(v);
  const bool ids_sound = snapshot_facts(v)->ids_sound;
  if (!ids_sound && v.tx) return walk_count(v, order);
  const GraphView base = v.without_tx();
  uint64_t count = 0;
  if (v.mvcc) {
    // What an MVCC reader sees of the committed state is its own: walked,
    // once per reader.
    count = reader_count(base, ReaderCount::Nodes, [&] { return walk_count(base, order); });
  } else if (!ids_sound && !order->node_count) {
    return walk_count(v, order);
  } else {
    count = order->node_count ? *order->node_count : count_nodes_layered(base, order);
  }
  if (v.tx) count = apply_node_layer(count, base, *v.tx);
  return count;
}

// ---- key lookup ----

std::optional<uint64_t> snapshot_node_by_key(const SnapshotReader& snapshot, std::string_view key,
                                             const std::function<bool(uint64_t)>& accept) {
  auto entries = snapshot.section_data(section::kKeyEntries);
  if (!entries || entries->size() < kKeyIndexEntryBytes) return std::nullopt;
  const uint64_t count = entries->size() / kKeyIndexEntryBytes;
  const uint8_t* base = entries->data();
  const auto hash_at = [&](uint64_t i) { return load_le<uint64_t>(base + kKeyIndexEntryBytes * i); };
  const uint64_t hash = xxh64(key);

  uint64_t begin = 0, end = count;
  bool sorted_run = false;
  auto buckets = snapshot.section_data(section::kKeyBuckets);
  const uint64_t bucket_count = buckets && buckets->size() > 4 ? buckets->size() / 4 - 1 : 0;
  if (bucket_count == 0) {
    // No bucket table (or one too short to hold a bucket): the entries are in
    // ascending hash order.
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (hash_at(mid) < hash) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    begin = lo;
    sorted_run = true;
  } else {
    auto range = range_at(buckets->bytes, hash % bucket_count);
    if (!range) return std::nullopt;
    begin = std::min<uint64_t>(range->first, count);
    end = std::min<uint64_t>(range->second, count);
  }
  for (uint64_t i = begin; i < end; ++i) {
    const uint64_t h = hash_at(i);
    if (h != hash) {
      if (sorted_run && h > hash) break;
      continue;
    }
    const uint8_t* e = base + kKeyIndexEntryBytes * i;
    auto text = snapshot.string_ref(load_le<uint32_t>(e + 8));
    if (!text || *text != key) continue;
    const uint64_t id = load_le<uint64_t>(e + 16);
    if (!accept || accept(id)) return id;
  }
  return std::nullopt;
}

namespace {

std::optional<uint64_t> node_by_key_in_layers(const GraphView& v, std::string_view key);

// Under MVCC, the lowest node below `below` (when set) that the reader still
// sees through an older version holding the key, which no layer may hold any
// more (created and deleted since the last checkpoint). The chains come in
// no order: every one is looked at.
std::optional<uint64_t> node_by_key_in_chains(const GraphView& v, std::string_view key,
                                              std::optional<uint64_t> below) {
  std::optional<uint64_t> best = below;
  bool found = false;
  for (uint64_t id : v.mvcc->nodes_with_chains()) {
    if (best && id >= *best) continue;
    if (v.tx) {
      const FoundNode own = v.tx->find_node(id);
      if (own.created() || own.deleted()) continue;
    }
    if (v.mvcc->node(id) != ChainVerdict::Present) continue;
    if (v.mvcc->node_key(id) == key) {
      best = id;
      found = true;
    }
  }
  return found ? best : std::nullopt;
}

}  // namespace

std::optional<uint64_t> get_node_by_key(const GraphView& v, std::string_view key) {
  if (!v.mvcc) return node_by_key_in_layers(v, key);
  v.mvcc->note_key(key);
  // A holder only the chains show (deleted since the reader began) can lie
  // below every holder the layers show: the lower of the two.
  const std::optional<uint64_t> in_layers = node_by_key_in_layers(v, key);
  const std::optional<uint64_t> in_chains = node_by_key_in_chains(v, key, in_layers);
  return in_chains ? in_chains : in_layers;
}

namespace {

// The holders of a key in one delta, ascending.
template <class Delta, typename Fn>
void for_each_holder(const Delta& d, std::string_view key, Fn&& fn) {
  if (!d.any_keys()) return;  // (a lookup would hash the key all the same)
  d.for_each_key_holder(key, fn);
}

// The lowest id of a visible node holding the key, whichever layer holds it:
// the node the snapshot's key index names once a checkpoint folded the
// layers together. The empty key is no key.
std::optional<uint64_t> node_by_key_in_layers(const GraphView& v, std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::optional<uint64_t> best;
  // `fn` returns whether id is visible; the first visible holder of a layer
  // is its candidate.
  const auto offer = [&best](uint64_t id) {
    if (!best || id < *best) best = id;
    return true;
  };
  if (const TxDelta* tx = v.tx) {
    for_each_holder(*tx, key, [&](uint64_t id) { return !node_dead_from(v, id, Layer::Tx) && offer(id); });
  }
  if (const SharedDelta* shared = v.shared) {
    for_each_holder(*shared, key, [&](uint64_t id) {
      if (node_deleted_above(v, id, Layer::Shared)) return false;
      // Under MVCC the chain decides for a reader who sees an older version.
      if (const ChainVerdict chain = v.mvcc ? v.mvcc->node(id) : ChainVerdict::None; chain != ChainVerdict::None) {
        return chain == ChainVerdict::Present && offer(id);
      }
      return !shared->is_node_dead(id) && offer(id);
    });
  }
  if (v.snapshot) {
    // Entries of one key lie in ascending node order: the first visible one.
    // An entry naming a node the snapshot does not hold (a damaged id map)
    // names no node.
    const auto visible = [&](uint64_t id) {
      if (best && id >= *best) return true;
      return snapshot_phys(v.snapshot, id).has_value() && !node_deleted_above(v, id, Layer::Snapshot);
    };
    if (auto id = snapshot_node_by_key(*v.snapshot, key, visible)) offer(*id);
  }
  return best;
}

}  // namespace

// ---- prefixes ----

namespace {

bool key_has_prefix(const std::optional<std::string>& key, std::string_view prefix) {
  return key && std::string_view(*key).starts_with(prefix);
}

}  // namespace

std::vector<uint64_t> list_nodes_with_prefix(const GraphView& v, std::string_view prefix) {
  std::vector<uint64_t> ids;
  NodeWalk walk(v);
  for (auto id = walk.next(); id; id = walk.next()) {
    if (key_has_prefix(node_key(v, *id), prefix)) ids.push_back(*id);
  }
  return ids;
}

uint64_t count_nodes_with_prefix(const GraphView& v, std::string_view prefix) {
  uint64_t count = 0;
  NodeWalk walk(v);
  for (auto id = walk.next(); id; id = walk.next()) {
    if (key_has_prefix(node_key(v, *id), prefix)) ++count;
  }
  return count;
}

}  // namespace morvid
