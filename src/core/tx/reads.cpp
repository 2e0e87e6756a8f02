// The point reads of the calling thread: its view (its own transaction's
// delta, under MVCC the version chains, the shared delta, the snapshot) read
// by the view layer's rules, which note the read keys its transaction holds.
#include "core/single_file/db.h"
#include "core/single_file/read_view.h"
#include "core/view/point_reads.h"

namespace morvid {

bool SingleFileDB::tx_node_exists(uint64_t id) const {
  const ReadView view(*state_);
  return point_node_exists(view, id);
}

bool SingleFileDB::tx_edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const {
  const ReadView view(*state_);
  return point_edge_exists(view, src, etype, dst);
}

bool SingleFileDB::tx_node_has_label(uint64_t id, uint32_t label) const {
  const ReadView view(*state_);
  return point_node_has_label(view, id, label);
}

std::vector<uint32_t> SingleFileDB::tx_get_node_labels(uint64_t id) const {
  const ReadView view(*state_);
  return point_node_labels(view, id);
}

std::optional<PropertyValue> SingleFileDB::tx_get_node_prop(uint64_t id, uint32_t key) const {
  const ReadView view(*state_);
  return point_node_prop(view, id, key);
}

std::optional<PropertyValue> SingleFileDB::tx_get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                            uint32_t key) const {
  const ReadView view(*state_);
  return point_edge_prop(view, src, etype, dst, key);
}

}  // namespace morvid
