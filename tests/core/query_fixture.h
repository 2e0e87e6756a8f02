// The small graph the query tests read: a snapshot part written with the
// snapshot writer, a shared delta with deletions over it, and a transaction's
// delta over both.
//
// Snapshot: nodes 1 "a", 2 "b", 3 "c", 4 "d", 5 "e", 6 "apple"; edges
//   (1,1,2) {2: "x"}, (1,1,3), (1,2,4), (2,1,3), (2,1,6), (3,1,4), (4,1,5),
//   (5,2,1) {4: 1}, (6,1,6); node 1 {1: 10} labels {1}, node 5 {3: "old"}.
// Shared delta: node 7 "g"; edge (4,1,7); (1,1,2) added again (no copy);
//   (3,1,4) deleted; node 6 deleted; node 5 deleted and created again as
//   "e2" with the edge (5,2,1) added again; node 1 property 1 set to 11.
// Transaction: node 8 "apricot"; edges (7,1,8), (8,3,1); (1,2,4) deleted;
//   node 2 deleted.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/delta/merge.h"
#include "core/view/graph_view.h"
#include "snapshot_test_support.h"

namespace morvid {

struct QueryFixture {
  Bytes bytes;
  std::shared_ptr<SnapshotReader> snapshot;
  SharedDelta shared;
  TxDelta tx;

  GraphView snapshot_view() const { return GraphView{.snapshot = snapshot.get()}; }
  GraphView shared_view() const { return GraphView{.snapshot = snapshot.get(), .shared = &shared}; }
  GraphView tx_view() const { return GraphView{.snapshot = snapshot.get(), .shared = &shared, .tx = &tx}; }
};

// A shared delta holding what `tx` wrote, merged as a commit over a
// snapshot that holds the edges `in_snapshot` names (none by default).
inline SharedDelta committed(TxDelta tx, const EdgeInBase& in_snapshot = nullptr) {
  SharedDelta shared;
  merge_tx_delta(shared, std::move(tx), in_snapshot ? in_snapshot : [](uint64_t, uint32_t, uint64_t) { return false; });
  return shared;
}

inline Bytes write_graph(std::vector<SnapshotNodeInput> nodes, std::vector<SnapshotEdgeInput> edges) {
  SnapshotInput in;
  in.nodes = std::move(nodes);
  in.edges = std::move(edges);
  auto bytes = write_snapshot(std::move(in));
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

inline SnapshotNodeInput node_in(uint64_t id, std::optional<std::string> key, SnapshotProps props = {},
                                 std::vector<uint32_t> labels = {}) {
  SnapshotNodeInput n;
  n.id = id;
  n.key = std::move(key);
  n.props = std::move(props);
  n.labels = std::move(labels);
  return n;
}

inline SnapshotEdgeInput edge_in(uint64_t src, uint32_t etype, uint64_t dst, SnapshotProps props = {}) {
  return SnapshotEdgeInput{std::move(props), src, dst, etype};
}

inline std::unique_ptr<QueryFixture> make_fixture() {
  auto f = std::make_unique<QueryFixture>();
  f->bytes = write_graph(
      {node_in(1, "a", {{1, PropertyValue::integer(10)}}, {1}), node_in(2, "b"), node_in(3, "c"), node_in(4, "d"),
       node_in(5, "e", {{3, PropertyValue::string("old")}}), node_in(6, "apple")},
      {edge_in(1, 1, 2, {{2, PropertyValue::string("x")}}), edge_in(1, 1, 3), edge_in(1, 2, 4), edge_in(2, 1, 3),
       edge_in(2, 1, 6), edge_in(3, 1, 4), edge_in(4, 1, 5), edge_in(5, 2, 1, {{4, PropertyValue::integer(1)}}),
       edge_in(6, 1, 6)});
  f->snapshot = must_parse(f->bytes);
  TxDelta d;
  d.create_node(7, "g");
  d.note_edge_added(4, 1, 7);
  d.note_edge_added(1, 1, 2);  // the snapshot's: no second copy
  d.note_edge_deleted(3, 1, 4);
  d.delete_node(6);
  d.delete_node(5);
  d.create_node(5, "e2");
  d.note_edge_added(5, 2, 1);  // over the deleted node's snapshot edge
  d.set_node_prop(1, 1, share_value(PropertyValue::integer(11)));
  const SnapshotReader* snapshot = f->snapshot.get();
  f->shared = committed(std::move(d), [snapshot](uint64_t s, uint32_t t, uint64_t o) {
    return snapshot_has_edge(snapshot, s, t, o);
  });
  TxDelta& t = f->tx;
  t.create_node(8, "apricot");
  t.note_edge_added(7, 1, 8);
  t.note_edge_deleted(1, 2, 4);
  t.delete_node(2);
  t.note_edge_added(8, 3, 1);
  return f;
}

}  // namespace morvid
