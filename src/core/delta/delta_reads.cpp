/*
 * Answers what a found node holds for one property key, reading whichever place the lookup named:
 * a column's records or the record's own map.
 */
#include "core/delta/delta_reads.h"

namespace morvid {

HeldProp prop_change(const FoundNode& node, uint32_t propkey) {
  if (node.column) {
    const std::span<const PropRecord> props = node.records;
    // The records are sorted by key, so a binary search finds propkey's record; a miss means
    // nothing is held here.
    auto it = std::lower_bound(props.begin(), props.end(), propkey,
                               [](const PropRecord& r, uint32_t key) { return r.key < key; });
    if (it == props.end() || it->key != propkey) return {};
    if (it->tag == kDeletedProp) return HeldProp{true, std::nullopt};
    return HeldProp{true, node.column->value_of(*it)};
  }
  const NodeDelta* rec = node.rec;
  if (!rec || !rec->props) return {};
  auto it = rec->props->find(propkey);
  if (it == rec->props->end()) return {};
  if (!it->second) return HeldProp{true, std::nullopt};
  return HeldProp{true, it->second->clone()};
}

}  // namespace morvid
