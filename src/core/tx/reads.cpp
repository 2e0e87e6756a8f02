// The point reads of the calling thread: its view (its own transaction's
// delta, under MVCC the version chains, the shared delta, the snapshot) read
// by the view layer's rules, which note the read keys its transaction holds.
#include "core/tx/reads.h"

#include "core/tx/read_view.h"
#include "core/view/point_reads.h"

namespace morvid {

bool tx_node_exists(DbState& db, uint64_t id) {
  const ReadView view(db, ViewLength::Point);
  return point_node_exists(view, id);
}

bool tx_edge_exists(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  const ReadView view(db, ViewLength::Point);
  return point_edge_exists(view, src, etype, dst);
}

bool tx_node_has_label(DbState& db, uint64_t id, uint32_t label) {
  const ReadView view(db, ViewLength::Point);
  return point_node_has_label(view, id, label);
}

std::vector<uint32_t> tx_get_node_labels(DbState& db, uint64_t id) {
  const ReadView view(db, ViewLength::Point);
  return point_node_labels(view, id);
}

std::optional<PropertyValue> tx_get_node_prop(DbState& db, uint64_t id, uint32_t key) {
  const ReadView view(db, ViewLength::Point);
  return point_node_prop(view, id, key);
}

std::optional<PropertyValue> tx_get_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst,
                                              uint32_t key) {
  const ReadView view(db, ViewLength::Point);
  return point_edge_prop(view, src, etype, dst, key);
}

}  // namespace morvid
