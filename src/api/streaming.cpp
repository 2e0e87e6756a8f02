/*
 * Cuts the whole node or edge listing into batches by pulling items one at a time from a NodeWalk
 * or EdgeWalk; batches_of does the cutting and the four public functions differ only in the walk
 * and in how a listed item becomes a batch item. The record variants read each node's key and
 * properties, or each edge's properties, as the item is made, so each batch is built once straight
 * from the walk. count_nodes or count_edges only guides the reservations.
 */
#include "api/streaming.h"

#include <algorithm>

#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"

namespace morvid {
namespace {

// Cuts the walk into batches; `make` turns a listed item into a batch item.
// `expected` (the listing's count) only sizes the reservations: a batch is
// reserved for min(batch size, items still expected) and may grow past it.
template <typename Walk, typename Make>
auto batches_of(Walk& walk, uint64_t batch_size, uint64_t expected, Make&& make) {
  using Item = decltype(make(*walk.next()));
  const uint64_t size = batch_size == 0 ? kDefaultBatchSize : batch_size;
  std::vector<std::vector<Item>> batches;
  uint64_t taken = 0;
  std::vector<Item> batch;
  const auto reserve_next = [&] {
    // Clamped at zero, so a walk yielding more items than counted still works: the batch is
    // reserved for nothing and grows. For example, with expected 2500 and size 1000 the
    // reservations are 1000, 1000, then 500.
    const uint64_t remaining = expected > taken ? expected - taken : 0;
    batch.reserve(static_cast<size_t>(std::min(size, remaining)));
  };
  reserve_next();
  for (auto item = walk.next(); item; item = walk.next()) {
    batch.push_back(make(*item));
    ++taken;
    if (batch.size() == size) {
      batches.push_back(std::move(batch));
      // The moved-from vector is reset to a known empty state before it is reserved again.
      batch = {};
      reserve_next();
    }
  }
  // A batch is pushed only when full or here when non-empty, so no batch is empty and an empty
  // listing gives no batches.
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

}  // namespace

std::vector<std::vector<uint64_t>> node_id_batches(const GraphView& v, uint64_t batch_size) {
  NodeWalk walk(v);
  return batches_of(walk, batch_size, count_nodes(v), [](uint64_t id) { return id; });
}

std::vector<std::vector<EdgeTriple>> edge_batches(const GraphView& v, uint64_t batch_size) {
  EdgeWalk walk(v, std::nullopt);
  return batches_of(walk, batch_size, count_edges(v), [](const EdgeTriple& e) { return e; });
}

std::vector<std::vector<NodeRecord>> node_record_batches(const GraphView& v, uint64_t batch_size) {
  NodeWalk walk(v);
  return batches_of(walk, batch_size, count_nodes(v), [&](uint64_t id) {
    return NodeRecord{id, node_key(v, id), node_props(v, id).value_or(PropList{})};
  });
}

std::vector<std::vector<EdgeRecord>> edge_record_batches(const GraphView& v, uint64_t batch_size) {
  EdgeWalk walk(v, std::nullopt);
  return batches_of(walk, batch_size, count_edges(v), [&](const EdgeTriple& e) {
    return EdgeRecord{e, edge_props(v, e.src, e.etype, e.dst).value_or(PropList{})};
  });
}

}  // namespace morvid
