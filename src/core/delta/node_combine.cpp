/*
 * Lays a committing transaction's record for one node over the shared delta's entry for it and
 * writes the result as one new entry. The node states are settled first, then the key and labels
 * are written into the entry and the property changes are appended to a column. Each side's
 * property changes are gathered into one list and merged key by key, the transaction's change of a
 * key winning.
 */
#include "core/delta/node_combine.h"

#include "absl/container/inlined_vector.h"

namespace morvid {
namespace {

using node_state::kCreated;
using node_state::kDeleted;
using node_state::kModified;

// One property change as a found node holds it: a record of a column, or a
// value of a map (null: the property deleted).
struct PropItem {
  uint32_t key = 0;
  // Column and record are set for a change read from a column; value is set instead for one read
  // from a map.
  const PropColumn* column = nullptr;
  const PropRecord* record = nullptr;
  const PropertyValue* value = nullptr;
};
using PropItems = absl::InlinedVector<PropItem, 8>;

// The node's property changes, ascending by key.
void gather_props(const FoundNode& n, PropItems& into) {
  if (n.column) {
    for (const PropRecord& r : n.records) into.push_back(PropItem{r.key, n.column, &r, nullptr});
    return;
  }
  if (!n.rec || !n.rec->props) return;
  for (const auto& [key, value] : *n.rec->props) into.push_back(PropItem{key, nullptr, nullptr, value.get()});
}

void put(const PropItem& item, PropColumn& props) {
  if (item.record) {
    // A column's record is copied with its bytes into the target's arena; a map value is encoded
    // anew, a null one as a deletion.
    props.copy(std::span<const PropRecord>(item.record, 1), *item.column);
  } else {
    props.add(item.key, item.value);
  }
}

// Appends the changes of `under` with those of `over` laid on them (the
// latter's change of a key wins), ascending by key.
void put_props(const PropItems& under, const PropItems& over, PropColumn& props) {
  size_t i = 0, j = 0;
  while (i < under.size() || j < over.size()) {
    // Example: under keys 1 and 3 with over keys 3 and 5 give 1 from under, then 3 and 5 from
    // over, under's 3 skipped.
    if (j == over.size() || (i < under.size() && under[i].key < over[j].key)) {
      put(under[i++], props);
    } else {
      if (i < under.size() && under[i].key == over[j].key) ++i;
      put(over[j++], props);
    }
  }
}

size_t labels_in(const std::optional<LabelSet>& s) { return s ? s->size() : 0; }

size_t props_in(const FoundNode& n) {
  if (n.column) return n.records.size();
  return n.rec && n.rec->props ? n.rec->props->size() : 0;
}

}  // namespace

bool combine_node(const FoundNode& below, const FoundNode& tx, NodeEntry& out,
                  PropColumn& props) {
  // A deletion rewrites the state beneath: over a node the shared delta created only its deletion
  // bit stays (kCreated alone becomes 0), else it is kDeleted; no shared record is inherited.
  uint8_t base = below.state;
  bool base_record = (base & (kCreated | kModified)) != 0;
  if (tx.deleted()) {
    base = (base & kCreated) ? static_cast<uint8_t>(base & kDeleted) : kDeleted;
    base_record = false;
  }
  const auto start = [&] {
    out.props_at = static_cast<uint32_t>(props.size());
    out.rec = NodeDelta{};
  };
  const auto finish = [&] { out.props_count = static_cast<uint32_t>(props.size() - out.props_at); };
  PropItems over;
  if (tx.created()) {
    start();
    // A creation over a deletion keeps the deletion bit, so the version beneath stays deleted.
    out.state = static_cast<uint8_t>((base & kDeleted) | kCreated);
    out.rec.key = tx.rec->key;
    out.rec.labels_added = tx.rec->labels_added;
    gather_props(tx, over);
    put_props({}, over, props);
    finish();
    return true;
  }
  if (tx.deleted()) {
    start();
    // Example: below kCreated, tx deletes: base is 0, a tombstone hiding the shared delta's
    // created node.
    out.state = base;
    finish();
    return true;
  }
  if (!(tx.state & kModified)) return false;
  const NodeDelta& changes = *tx.rec;
  // A modification that changes no label and no property would only repeat the entry beneath.
  if (labels_in(changes.labels_added) + labels_in(changes.labels_removed) + props_in(tx) == 0) return false;
  if ((base & kDeleted) && !(base & kCreated)) return false;  // dead here: no labels, no properties

  start();
  const bool created = (base & kCreated) != 0;
  out.state = created ? base : kModified;
  if (base_record) {
    out.rec.key = below.rec->key;
    out.rec.labels_added = below.rec->labels_added;
    out.rec.labels_removed = below.rec->labels_removed;
  }
  NodeDelta& rec = out.rec;
  // An added label cancels a pending removal of it, and a removed label cancels a pending
  // addition.
  if (changes.labels_added) {
    for (uint32_t label : *changes.labels_added) {
      if (rec.labels_removed) rec.labels_removed->erase(label);
      if (!rec.labels_added) rec.labels_added.emplace();
      rec.labels_added->insert(label);
    }
  }
  if (changes.labels_removed) {
    for (uint32_t label : *changes.labels_removed) {
      if (rec.labels_added) rec.labels_added->erase(label);
      if (created) continue;  // a created node only has its current label set
      if (!rec.labels_removed) rec.labels_removed.emplace();
      rec.labels_removed->insert(label);
    }
  }
  PropItems under;
  if (base_record) gather_props(below, under);
  gather_props(tx, over);
  put_props(under, over, props);
  finish();
  return true;
}

}  // namespace morvid
