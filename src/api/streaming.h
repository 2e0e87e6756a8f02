// Streaming: the whole node or edge listing cut into batches, built straight
// from the listing walk so each batch is materialised once. All batches but
// the last hold exactly `batch_size` items; no batch is empty. A batch is
// reserved for no more items than remain, so any batch size (2^62 included)
// costs nothing up front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/view/graph_view.h"

namespace morvid {

inline constexpr uint64_t kDefaultBatchSize = 1000;

struct NodeRecord {
  uint64_t id = 0;
  std::optional<std::string> key;
  PropList props;  // empty for a node without properties
};

struct EdgeRecord {
  EdgeTriple edge;
  PropList props;
};

// `batch_size` 0 means 1000 (the caller refuses negative sizes).
std::vector<std::vector<uint64_t>> node_id_batches(const GraphView& v, uint64_t batch_size);
std::vector<std::vector<EdgeTriple>> edge_batches(const GraphView& v, uint64_t batch_size);
// The same batches with each node's key and properties, or each edge's properties.
std::vector<std::vector<NodeRecord>> node_record_batches(const GraphView& v, uint64_t batch_size);
std::vector<std::vector<EdgeRecord>> edge_record_batches(const GraphView& v, uint64_t batch_size);

}  // namespace morvid
