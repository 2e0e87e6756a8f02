// The one copy of the rules for reading the layers of the database: what one
// caller sees of a node or an edge through its own transaction's delta, the
// shared delta and the snapshot. Point reads, graph queries, the checkpoint's
// collection and MVCC's committed state all read through these functions;
// nothing else interprets a delta over the snapshot.
//
// Layers, from the top: `tx` (the calling thread's own delta, optional),
// `shared` (committed changes not yet checkpointed, optional) and `snapshot`
// (optional). A delta's rules (core/delta/delta_reads.h) read top-down:
//   - a node created in a layer is live there and inherits nothing from
//     beneath; a node deleted in a layer hides every version beneath it,
//     with its key, labels, properties and edges, even when created again;
//   - a delta holds an edge addition only for an edge not visible beneath and
//     a deletion only for one that is; the reads still list such an edge once
//     should a delta ever hold a second copy.
// So an item found in a layer is visible when no layer above deletes it or
// one of its end nodes, and its end nodes are not dead (deleted and not
// created again) as seen from its own layer.
//
// The snapshot holds node n only while its id map and its id array agree
// (snapshot_phys): a damaged map that names another node's slot makes n
// absent to every read, never a mix of two nodes.
//
// Whoever builds a view holds the delta lock (read) and the snapshot lock
// (read) for as long as the view is used; the view only borrows.
//
// MVCC: `mvcc` is the reader's version layer (core/view/version_layer.h),
// which sits just above the shared delta: the gates below consult it, so a
// reader sees what was committed before it began, and the queries note
// their read keys there. Without it (MVCC off) nothing changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/snapshot/reader.h"
#include "core/view/version_layer.h"

namespace morvid {

class ListingIndex;

// Change counters of the shared layers, for ListingIndex. The database bumps
// `snapshot` whenever it replaces the snapshot and `shared` whenever the shared
// delta changes (commit merge, checkpoint, replay). 0 means unknown: nothing
// is cached for such a view.
struct ViewVersions {
  uint64_t snapshot = 0;
  uint64_t shared = 0;
};

struct GraphView {
  const SnapshotReader* snapshot = nullptr;
  const SharedDelta* shared = nullptr;
  const TxDelta* tx = nullptr;
  // Optional cache of sorted orders and counts of the shared layers.
  ListingIndex* index = nullptr;
  ViewVersions versions;
  const VersionLayer* mvcc = nullptr;  // null without MVCC
  // Every node id of the view lies below this (the database's id counter
  // when the view was made); 0 when unknown. Only a hint for sizing a
  // search's bookkeeping: nothing may rely on it for what a read returns.
  uint64_t node_id_bound = 0;

  // The same view without the calling thread's transaction.
  GraphView without_tx() const {
    GraphView v = *this;
    v.tx = nullptr;
    return v;
  }
};

// Layers of a view, counted from the bottom: the snapshot, the shared delta,
// the transaction's delta.
enum class Layer : uint8_t { Snapshot = 0, Shared = 1, Tx = 2 };

// One adjacency entry: (edge type, the node at the other end).
struct AdjEntry {
  uint32_t etype = 0;
  uint64_t node = 0;
  friend bool operator==(const AdjEntry&, const AdjEntry&) = default;
  friend auto operator<=>(const AdjEntry&, const AdjEntry&) = default;
};

// An edge as (source, edge type, destination).
struct EdgeTriple {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

// A property map as (property key id, value) pairs, ascending by key.
using PropList = std::vector<std::pair<uint32_t, PropertyValue>>;

// ---- gates ----

// The physical index of a node id in the snapshot, when the snapshot holds it:
// its id map names a slot whose id array entry is that id.
inline std::optional<uint32_t> snapshot_phys(const SnapshotReader* snapshot, uint64_t id) {
  return snapshot ? snapshot->phys_of_node(id) : std::nullopt;
}

// Whether a layer above `level` deletes node n (hiding every version of n at
// `level` and beneath).
bool node_deleted_above(const GraphView& v, uint64_t n, Layer level);
// Whether n is dead as seen from `level`: the topmost layer at or beneath it
// that mentions n deletes it without creating it again.
bool node_dead_from(const GraphView& v, uint64_t n, Layer level);
// The node gate: n is not hidden by a deletion (whether or not it exists).
inline bool node_gate(const GraphView& v, uint64_t n) { return !node_dead_from(v, n, Layer::Tx); }

// Whether a layer above `level` deletes the edge itself.
bool edge_deleted_above(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level);
// Whether an edge held by `level` is seen at the top: neither end node hidden
// by a deletion above it or dead from it, and the edge not deleted above it.
bool edge_visible_from(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level);
// Whether a layer beneath `level` shows (s, t, d) at the top: a second copy
// held by `level` is then not listed again.
bool edge_visible_beneath(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level);
// Under MVCC: whether (s, t, d) is visible only through its chain (the reader
// sees an older addition that no layer holds any more, or that the shared
// delta deleted since).
bool edge_only_in_chains(const GraphView& v, uint64_t s, uint32_t t, uint64_t d);

// The edges at n that one layer holds, out-edges first, then in-edges: a
// delta's additions, or the snapshot's stored edges (only while the snapshot
// holds n, each end's slot agreeing with its id map). No gate is applied:
// whether such an edge is seen is edge_visible_from(.., level). A self-loop
// comes once from each direction.
void layer_edges_at(const GraphView& v, uint64_t n, Layer level, std::vector<EdgeTriple>& out);

// ---- single items ----

// Whether node n exists in the view: created in a delta, held by the
// snapshot, or (MVCC) shown by its chain, with no deletion above that
// version. A record of changes alone does not make a node: every read of a
// node that does not exist answers "absent".
bool node_exists(const GraphView& v, uint64_t n);
// What a transaction's own delta alone says of node n, which no layer
// beneath can change: true when it created n, false when it deleted n (and
// did not create it again), none when the answer lies beneath.
std::optional<bool> node_settled_by_tx(const TxDelta& tx, uint64_t n);
// The same: what the listings hold.
inline bool node_listed(const GraphView& v, uint64_t n) { return node_exists(v, n); }
// Whether edge (s, t, d) is visible.
bool edge_exists(const GraphView& v, uint64_t s, uint32_t t, uint64_t d);

// The key of a visible node; absent for a node without key or not visible.
std::optional<std::string> node_key(const GraphView& v, uint64_t n);
// The labels of a visible node, ascending; absent when n does not exist.
std::optional<std::vector<uint32_t>> node_labels(const GraphView& v, uint64_t n);
// The properties of a visible node (overrides: snapshot, shared, tx); absent
// when n does not exist, empty for a node without properties.
std::optional<PropList> node_props(const GraphView& v, uint64_t n);
// The properties of a visible edge (overrides: snapshot, shared, tx); absent
// when the edge is not visible.
std::optional<PropList> edge_props(const GraphView& v, uint64_t s, uint32_t t, uint64_t d);
// Everything a view shows of one node, read at once: what node_key,
// node_labels and node_props give, and the snapshot slot the node's version
// comes from when it is the snapshot's.
struct NodeState {
  std::optional<uint32_t> snapshot_slot;
  std::optional<std::string> key;
  std::vector<uint32_t> labels;
  PropList props;
};
// Fills `out` and returns true when n exists; false (`out` untouched) when not.
bool read_node(const GraphView& v, uint64_t n, NodeState& out);
// Lays a delta's property changes over a list ascending by key, as every read
// of a layer does: a value sets, a null pointer removes.
void overlay_prop_changes(PropList& props, const PropMap& changes);
// The node ids some layer above the snapshot holds a record of (created,
// deleted, labels or properties changed), ascending without repeats. A node
// the snapshot holds and this list does not name is seen exactly as stored:
// its key, labels and properties are those of its slot. Absent under MVCC,
// where a version chain may show any node otherwise.
std::optional<std::vector<uint64_t>> nodes_changed_above_snapshot(const GraphView& v);
// The node ids some layer above the snapshot holds an out-edge write of (an
// edge added or deleted, or its properties changed), ascending without
// repeats. A live node whose version is the snapshot's and which this list
// does not name has for visible out-edges its stored ones whose destination
// slot holds that node's live version, each with its stored properties.
// Absent under MVCC.
std::optional<std::vector<uint64_t>> edge_sources_changed_above_snapshot(const GraphView& v);
// One label or property: what the whole reads above hold for it, read
// without building them. None of these note read keys.
bool node_has_label(const GraphView& v, uint64_t n, uint32_t label);
std::optional<PropertyValue> node_prop(const GraphView& v, uint64_t n, uint32_t propkey);
std::optional<PropertyValue> edge_prop(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, uint32_t propkey);

// ---- adjacency ----

// The visible out-edges of n as (edge type, destination), ascending and
// without repeats, written into `out` (cleared first). A node that is dead
// or holds nothing gives an empty list. Snapshot edges are read in place and
// merged with the deltas' sorted sets: O(degree).
void out_edges_into(const GraphView& v, uint64_t n, std::vector<AdjEntry>& out);
// The visible in-edges of n as (edge type, source), the same way. Without the
// snapshot's in-edge sections (flag 0x01) its in-edges are not listed.
void in_edges_into(const GraphView& v, uint64_t n, std::vector<AdjEntry>& out);
std::vector<AdjEntry> out_edges(const GraphView& v, uint64_t n);

// Marks a visible out-edge that is not the snapshot's stored one.
inline constexpr uint64_t kNoSnapshotEdge = UINT64_MAX;

// A visible out-edge, and the snapshot's index of it when the visible edge is
// the stored one (its stored properties are read by that index).
struct VisibleOutEdge {
  uint32_t etype = 0;
  uint64_t dst = 0;
  uint64_t snapshot_edge = kNoSnapshotEdge;
};

// A caller's own record of which nodes are live, standing in for the view's
// test of an edge's far end: a stored edge's by the snapshot slot it names
// (set only for a slot that holds its node and whose version is the live
// one), a delta's edge's by id. Without `by_id` the view tells whether an id
// exists.
struct LiveNodes {
  const std::vector<bool>* by_slot = nullptr;
  const std::vector<bool>* by_id = nullptr;
};

// The visible out-edges of n in (edge type, destination) order without
// repeats, as out_edges_into lists them, with each stored edge's snapshot
// index; `out` is cleared first. MVCC's chains are not read: a view with
// `mvcc` set is read as if without it. `live`, when given, decides whether
// a destination is live (the caller answers for every layer); `known_slot`,
// when given, says the caller found n live, its version held by that
// snapshot slot (empty: not the snapshot's), which saves the view n's gates
// and the search of the id map.
void visible_out_edges_into(const GraphView& v, uint64_t n, std::vector<VisibleOutEdge>& out,
                            const LiveNodes* live = nullptr,
                            const std::optional<uint32_t>* known_slot = nullptr);
std::vector<AdjEntry> in_edges(const GraphView& v, uint64_t n);

}  // namespace morvid
