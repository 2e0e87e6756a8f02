// Node and edge reads of the merged view: listings and counts, adjacency in
// both directions, key lookup, single-item reads, and the faults mended
// (an edge held twice listed once, a node created again without its old edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/adjacency.h"
#include "api/pagination.h"
#include "api/shortest_path.h"
#include "api/streaming.h"
#include "api/traversal.h"
#include "core/view/edge_reads.h"
#include "core/view/listing_index.h"
#include "core/view/node_reads.h"
#include "query_fixture.h"

namespace morvid {
namespace {

using Edges = std::vector<EdgeTriple>;
using Adj = std::vector<AdjEntry>;

TEST(QueryView, ListingsAndCountsPerLayer) {
  auto f = make_fixture();
  struct Case {
    const char* name;
    GraphView view;
    std::vector<uint64_t> nodes;
    Edges edges;
  };
  // Listings come ascending by id, and by source, type, target, in every layer. Each layer applies
  // its changes to the one below: the shared layer drops node 6 with (2,1,6) and (6,1,6), along
  // with (3,1,4) and (4,1,5), and adds node 7 with (4,1,7). Type 9 matches nothing in any layer,
  // so its list is empty and its count 0.
  const Case cases[] = {
      {"snapshot", f->snapshot_view(), {1, 2, 3, 4, 5, 6},
       {{1, 1, 2}, {1, 1, 3}, {1, 2, 4}, {2, 1, 3}, {2, 1, 6}, {3, 1, 4}, {4, 1, 5}, {5, 2, 1}, {6, 1, 6}}},
      {"shared", f->shared_view(), {1, 2, 3, 4, 5, 7},
       {{1, 1, 2}, {1, 1, 3}, {1, 2, 4}, {2, 1, 3}, {4, 1, 7}, {5, 2, 1}}},
      {"tx", f->tx_view(), {1, 3, 4, 5, 7, 8}, {{1, 1, 3}, {4, 1, 7}, {5, 2, 1}, {7, 1, 8}, {8, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_nodes(c.view), c.nodes);
    EXPECT_EQ(count_nodes(c.view), c.nodes.size());
    EXPECT_EQ(list_edges(c.view), c.edges);
    EXPECT_EQ(count_edges(c.view), c.edges.size());
    for (uint32_t t : {1u, 2u, 3u, 9u}) {
      Edges typed;
      std::copy_if(c.edges.begin(), c.edges.end(), std::back_inserter(typed), [&](const EdgeTriple& e) { return e.etype == t; });
      EXPECT_EQ(list_edges(c.view, t), typed) << t;
      EXPECT_EQ(count_edges(c.view, t), typed.size()) << t;
    }
    // The same through a listing index, whose snapshot facts also know the counts by type.
    ListingIndex index;
    GraphView indexed = c.view;
    indexed.index = &index;
    indexed.versions = {1, 1};
    EXPECT_EQ(count_nodes(indexed), c.nodes.size());
    EXPECT_EQ(count_edges(indexed), c.edges.size());
    EXPECT_EQ(count_edges(indexed, 1), count_edges(c.view, 1));
    EXPECT_EQ(list_edges(indexed), c.edges);
  }
}

TEST(QueryView, AdjacencyBothDirections) {
  auto f = make_fixture();
  struct Case {
    const char* name;
    GraphView view;
    uint64_t node;
    Adj out, in;
  };
  // AdjEntry lists give the type and then the node at the other end, so node 1's in-edge (5,2,1)
  // appears as {2,5}. A self-loop appears in both of its node's lists. Node 6's in-list orders by
  // type and then by source, putting 2 before 6. Deleted and missing nodes have empty lists.
  const Case cases[] = {
      {"snapshot node", f->shared_view(), 1, {{1, 2}, {1, 3}, {2, 4}}, {{2, 5}}},
      // Created again: none of the old node's snapshot edges, only the new one.
      {"re-created node", f->shared_view(), 5, {{2, 1}}, {}},
      {"deleted node", f->shared_view(), 6, {}, {}},
      {"edge deleted in shared", f->shared_view(), 4, {{1, 7}}, {{2, 1}}},
      {"delta node", f->shared_view(), 7, {}, {{1, 4}}},
      {"missing node", f->shared_view(), 99, {}, {}},
      {"tx hides a deleted neighbour", f->tx_view(), 1, {{1, 3}}, {{2, 5}, {3, 8}}},
      {"tx deletes the node", f->tx_view(), 2, {}, {}},
      {"tx node", f->tx_view(), 8, {{3, 1}}, {{1, 7}}},
      {"self-loop", f->snapshot_view(), 6, {{1, 6}}, {{1, 2}, {1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out_edges(c.view, c.node), c.out);
    EXPECT_EQ(in_edges(c.view, c.node), c.in);
    // neighbor_count in the out direction equals the out-list length.
    EXPECT_EQ(neighbor_count(c.view, c.node, TraversalDirection::Out), c.out.size());
  }
  // Edge types order as unsigned values before neighbours.
  EXPECT_EQ(neighbor_ids(f->shared_view(), 1, TraversalDirection::Out), (std::vector<uint64_t>{2, 3, 4}));
  // A type filter of 2 leaves only the (1,2,4) neighbour; type 7 matches nothing.
  EXPECT_EQ(neighbor_ids(f->shared_view(), 1, TraversalDirection::Out, 2), (std::vector<uint64_t>{4}));
  EXPECT_EQ(neighbor_edges(f->shared_view(), 1, TraversalDirection::In), (Edges{{5, 2, 1}}));
  EXPECT_TRUE(neighbor_edges(f->shared_view(), 1, TraversalDirection::Out, 7).empty());
}

TEST(QueryView, SingleItemReads) {
  auto f = make_fixture();
  const GraphView sv = f->shared_view();
  const GraphView tv = f->tx_view();
  EXPECT_EQ(node_key(sv, 5), "e2");
  // The deleted node has no key, although node 2 still keeps "b" below the transaction.
  EXPECT_EQ(node_key(sv, 6), std::nullopt);
  EXPECT_EQ(node_key(tv, 8), "apricot");
  EXPECT_EQ(node_key(tv, 2), std::nullopt);
  EXPECT_EQ(node_key(sv, 2), "b");

  EXPECT_EQ(node_props(sv, 1), (PropList{{1, PropertyValue::integer(11)}}));
  EXPECT_EQ(node_props(f->snapshot_view(), 1), (PropList{{1, PropertyValue::integer(10)}}));
  EXPECT_EQ(node_props(sv, 5), PropList{});  // the old node's property is gone
  // nullopt marks a node that is deleted or has never existed, while an existing node without
  // properties gives an empty list.
  EXPECT_EQ(node_props(sv, 6), std::nullopt);
  EXPECT_EQ(node_props(sv, 99), std::nullopt);
  EXPECT_EQ(node_labels(sv, 1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(node_labels(sv, 5), std::vector<uint32_t>{});

  EXPECT_EQ(edge_props(sv, 1, 1, 2), (PropList{{2, PropertyValue::string("x")}}));
  EXPECT_EQ(edge_props(sv, 5, 2, 1), PropList{});  // the new edge does not inherit
  // (3,1,4) is deleted in the shared layer, and (1,1,2) disappears in the transaction along with
  // node 2.
  EXPECT_EQ(edge_props(sv, 3, 1, 4), std::nullopt);
  EXPECT_EQ(edge_props(tv, 1, 1, 2), std::nullopt);
  EXPECT_TRUE(edge_exists(tv, 7, 1, 8));
  EXPECT_FALSE(edge_exists(sv, 7, 1, 8));
  EXPECT_TRUE(node_exists(tv, 8));
  EXPECT_FALSE(node_exists(tv, 2));
}

TEST(QueryView, KeyLookup) {
  auto f = make_fixture();
  struct Case {
    const char* key;
    std::optional<uint64_t> snapshot, shared, tx;
  };
  // A key resolves only in layers where its node still holds it. "e" is lost once node 5 is
  // recreated as "e2", "apple" goes with deleted node 6, and "apricot" exists only from the
  // transaction on.
  const Case cases[] = {
      {"a", 1, 1, 1},
      {"b", 2, 2, std::nullopt},          // deleted in the transaction
      {"e", 5, std::nullopt, std::nullopt},  // its node was deleted and created again under another key
      {"e2", std::nullopt, 5, 5},
      {"apple", 6, std::nullopt, std::nullopt},
      {"apricot", std::nullopt, std::nullopt, 8},
      {"zzz", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_node_by_key(f->snapshot_view(), c.key), c.snapshot);
    EXPECT_EQ(get_node_by_key(f->shared_view(), c.key), c.shared);
    EXPECT_EQ(get_node_by_key(f->tx_view(), c.key), c.tx);
  }
  // In the transaction, "a" matches "a" (node 1) and "apricot" (node 8); "apple" went with node 6.
  EXPECT_EQ(list_nodes_with_prefix(f->tx_view(), "a"), (std::vector<uint64_t>{1, 8}));
  EXPECT_EQ(count_nodes_with_prefix(f->shared_view(), "ap"), 0u);
  // The empty prefix matches every key, all six snapshot nodes.
  EXPECT_EQ(count_nodes_with_prefix(f->snapshot_view(), ""), 6u);
}

TEST(QueryView, KeyLookupWithoutBucketTable) {
  std::vector<SnapshotNodeInput> nodes;
  for (uint64_t id = 1; id <= 40; ++id) nodes.push_back(node_in(id, "key" + std::to_string(id)));
  Bytes bytes = write_graph(std::move(nodes), {});
  // Without buckets the entries must be in ascending hash order: sort them and drop the table.
  const SectionEntry entries = entry_of(bytes, section::kKeyEntries);
  // The key entries can be treated as raw 24-byte records only because the section is stored
  // uncompressed.
  ASSERT_EQ(entries.compression, 0u);
  std::vector<std::array<uint8_t, 24>> records(entries.length / 24);
  std::memcpy(records.data(), bytes.data() + entries.offset, records.size() * 24);
  // Records are ordered by the little-endian uint64 in their first eight bytes.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return load_le<uint64_t>(a.data()) < load_le<uint64_t>(b.data()); });
  std::memcpy(bytes.data() + entries.offset, records.data(), records.size() * 24);
  // Clearing the bucket entry removes the table. reseal runs after the byte edits so that
  // must_parse accepts the changed file.
  set_entry(bytes, section::kKeyBuckets, SectionEntry{});
  reseal(bytes);
  auto reader = must_parse(bytes);
  ASSERT_TRUE(reader);
  const GraphView v{.snapshot = reader.get()};
  // Every key must still be found from the sorted entries alone, and an absent key gives nullopt.
  for (uint64_t id = 1; id <= 40; ++id) EXPECT_EQ(get_node_by_key(v, "key" + std::to_string(id)), id);
  EXPECT_EQ(get_node_by_key(v, "key41"), std::nullopt);
}

// An edge held both by the snapshot and by a delta (a delta that was told the
// edge was new) is listed, counted, paged and streamed once.
TEST(QueryView, EdgeHeldTwiceIsListedOnce) {
  auto f = make_fixture();
  // Merged as if the snapshot did not hold it.
  TxDelta added;
  // Both layers claim (1,1,3) as new although the snapshot holds it, and the transaction claims
  // (1,2,4) too.
  added.note_edge_added(1, 1, 3);
  const SharedDelta shared = committed(std::move(added));
  TxDelta tx;
  tx.note_edge_added(1, 1, 3);
  tx.note_edge_added(1, 2, 4);
  const GraphView v{.snapshot = f->snapshot.get(), .shared = &shared, .tx = &tx};
  const Edges all = list_edges(v);
  // The snapshot's nine edges, with each doubly held edge counted once. Seven of them have type 1.
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(count_edges(v), 9u);
  EXPECT_EQ(count_edges(v, 1), 7u);
  EXPECT_EQ(std::count(all.begin(), all.end(), EdgeTriple{1, 1, 3}), 1);
  EXPECT_EQ(out_edges(v, 1), (Adj{{1, 2}, {1, 3}, {2, 4}}));
  // Node 3 is entered by type 1 from 1 and from 2, each once.
  EXPECT_EQ(in_edges(v, 3), (Adj{{1, 1}, {1, 2}}));
  EXPECT_EQ(get_edges_page(v, 100, std::nullopt).items, all);
  // Nine edges in batches of 4 give 4, 4, 1.
  EXPECT_EQ(edge_batches(v, 4).size(), 3u);
}

TEST(QueryView, CountsFollowTheIndexVersions) {
  auto f = make_fixture();
  ListingIndex index;
  GraphView v = f->shared_view();
  v.index = &index;
  v.versions = {1, 1};
  EXPECT_EQ(count_nodes(v), 6u);
  EXPECT_EQ(count_edges(v), 6u);
  TxDelta more;
  more.create_node(9, std::nullopt);
  more.note_edge_added(9, 1, 1);
  // Merging the new node 9 and edge (9,1,1) into the shared delta changes what the view holds, but
  // not its versions.
  merge_tx_delta(f->shared, std::move(more), [](uint64_t, uint32_t, uint64_t) { return false; });
  EXPECT_EQ(count_nodes(v), 6u);  // same versions: the cached counts
  // Raising the shared version makes the index count again: 7 nodes, and 7 edges with (9,1,1).
  v.versions.shared = 2;
  EXPECT_EQ(count_nodes(v), 7u);
  EXPECT_EQ(count_edges(v), 7u);
  EXPECT_EQ(list_nodes(v), (std::vector<uint64_t>{1, 2, 3, 4, 5, 7, 9}));
  GraphView with_tx = v;
  with_tx.tx = &f->tx;
  // With the transaction added and the versions left as they are, counts must still equal the
  // listings.
  EXPECT_EQ(count_nodes(with_tx), list_nodes(with_tx).size());
  EXPECT_EQ(count_edges(with_tx), list_edges(with_tx).size());
}

// Every query over the crafted and damaged snapshots of the storage corpus:
// nothing reads outside a section, and counts agree with the listings once
// the snapshot has been checked.
TEST(QueryView, DamagedSnapshotsAreReadSafely) {
  const auto dir = std::filesystem::path(MORVID_TEST_DATA_DIR) / "snapshot";
  int parsed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checksums are skipped so damaged files still reach the reader. Files it refuses are passed
    // over.
    auto reader = parse_bytes(bytes, SnapshotParseOptions{.skip_crc = true});
    if (!reader) continue;
    ++parsed;
    SCOPED_TRACE(entry.path().filename().string());
    // A delta that deletes, recreates and links nodes runs the merge logic over every damaged
    // snapshot.
    TxDelta tx;
    tx.delete_node(1);
    tx.create_node(3, "x");
    tx.note_edge_added(2, 1, 3);
    const SharedDelta shared = committed(std::move(tx));
    ListingIndex index;
    const GraphView v{.snapshot = reader->get(), .shared = &shared, .index = &index, .versions = {1, 1}};
    const auto nodes = list_nodes(v);
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    EXPECT_EQ(count_nodes(v), nodes.size());
    const auto edges = list_edges(v);
    EXPECT_EQ(count_edges(v), edges.size());
    // Ids at both ends of the range and far past any node probe the bounds checks; the results are
    // discarded.
    for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 1ull << 40, ~0ull}) {
      (void)out_edges(v, n);
      (void)in_edges(v, n);
      (void)node_props(v, n);
      (void)node_labels(v, n);
      (void)node_key(v, n);
    }
    (void)get_node_by_key(v, "alpha");
    (void)run_traversal(v, nodes.empty() ? 1 : nodes.front(), 3, std::nullopt, std::nullopt, "both");
    (void)shortest_path_unit(v, 1, 2, std::nullopt, std::nullopt, "both");
    (void)get_edges_page(v, 2, "e:2:1:3");
    (void)node_record_batches(v, 2);
    (void)edge_record_batches(v, 2);
  }
  // At least five files must parse, so that the loop cannot pass without testing anything.
  EXPECT_GE(parsed, 5);
}

}  // namespace
}  // namespace morvid
