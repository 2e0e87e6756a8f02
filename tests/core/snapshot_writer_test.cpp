#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "core/snapshot/in_edges.h"
#include "core/snapshot/section_sink.h"
#include "snapshot_test_support.h"
#include "util/limits.h"

namespace morvid {
namespace {

// The in-edges of graphs of every shape the placement treats apart (a few
// edge types, up to sixteen, many, one node holding most in-edges, large
// enough to be placed on several threads, with a high edge type only the
// last sources' edges have) come out grouped by destination,
// each group by (type, source, edge index), whether their columns come
// empty or sized ahead with stale contents.
TEST(InEdgePlacement, GroupsEveryInEdgeByDestinationThenTypeSourceAndEdge) {
  struct Shape {
    const char* name;
    uint32_t nodes;
    uint32_t edges;
    uint32_t types;
    bool hub;  // most edges go to node 0
    uint32_t rare = 0;  // set: the type of every edge of the last ten sources
  };
  const std::vector<Shape> shapes = {
      {"three types", 1000, 20000, 3, false},
      {"twelve types", 1000, 20000, 12, false},
      {"many types", 500, 10000, 70000, false},
      {"a hub", 1000, 20000, 3, true},
      {"several threads", 300000, 1200000, 3, false},
      {"several threads, a rare type", 300000, 1200000, 3, false, 200},
      {"several threads, a rare high type", 300000, 1200000, 3, false, 40000},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(7);
    // Out-edges grouped by source, each group by (type, destination).
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out(shape.edges);
    for (auto& [src, type, dst] : out) {
      src = rng() % shape.nodes;
      type = rng() % shape.types;
      dst = shape.hub && rng() % 4 != 0 ? 0 : rng() % shape.nodes;
      if (shape.rare != 0 && src + 10 >= shape.nodes) type = shape.rare;
    }
    std::sort(out.begin(), out.end());
    std::vector<uint32_t> off(shape.nodes + 1, 0), dsts, types;
    for (const auto& [src, type, dst] : out) {
      ++off[src + 1];
      dsts.push_back(dst);
      types.push_back(type);
    }
    for (uint32_t p = 0; p < shape.nodes; ++p) off[p + 1] += off[p];
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> expected;  // (dst, type, src, edge)
    for (uint32_t e = 0; e < shape.edges; ++e) expected.emplace_back(dsts[e], types[e], std::get<0>(out[e]), e);
    std::sort(expected.begin(), expected.end());

    const std::vector<uint32_t> in_off = count_in_edges(shape.nodes, dsts);
    ASSERT_EQ(in_off.back(), shape.edges);
    InEdgeColumns stale;
    for (auto* column : {&stale.srcs, &stale.types, &stale.edges}) column->assign(shape.edges, 0xDEADBEEF);
    for (const bool sized : {false, true}) {
      SCOPED_TRACE(sized ? "sized ahead" : "empty");
      const InEdgeColumns in = place_in_edges(shape.nodes, OutEdgeColumns{off, dsts, types}, in_off,
                                              sized ? stale : InEdgeColumns{});
      ASSERT_EQ(in.srcs.size(), shape.edges);
      ASSERT_EQ(in.types.size(), shape.edges);
      ASSERT_EQ(in.edges.size(), shape.edges);
      for (uint32_t i = 0; i < shape.edges; ++i) {
        const auto& [dst, type, src, edge] = expected[i];
        ASSERT_TRUE(in_off[dst] <= i && i < in_off[dst + 1]) << i;
        ASSERT_EQ(std::tie(in.types[i], in.srcs[i], in.edges[i]), std::tie(type, src, edge)) << i;
      }
    }
  }
}

std::vector<uint32_t> u32s(const SectionBytes& s) {
  std::vector<uint32_t> v(s.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = load_le<uint32_t>(s.data() + 4 * i);
  return v;
}

std::vector<uint32_t> section_u32s(const SnapshotReader& r, uint32_t id) {
  auto s = r.section_data(id);
  return s ? u32s(*s) : std::vector<uint32_t>{};
}

SnapshotNodeInput node(uint64_t id) {
  SnapshotNodeInput n;
  n.id = id;
  return n;
}

// Three nodes 2, 5 and 9, nothing else: every byte of the snapshot.
TEST(SnapshotWriter, ExactBytesOfThreeNodes) {
  SnapshotInput in;
  for (uint64_t id : {5, 2, 9}) in.nodes.push_back(node(id));
  in.generation = 3;
  const Bytes got = write_snapshot(std::move(in)).value();

  Bytes want(1732, 0);
  uint8_t* w = want.data();
  SnapshotHeader h;
  h.flags = 0x15;
  h.generation = 3;
  h.created_at_ns = load_le<uint64_t>(got.data() + 24);
  h.node_count = 3;
  h.max_node_id = 9;
  h.string_count = 1;
  store_snapshot_header(w, h);
  // (id, offset, bytes) in emission order; empty sections sit where the next one starts.
  struct Sec {
    uint32_t id;
    uint64_t offset;
    Bytes bytes;
  };
  const auto le32 = [](std::initializer_list<int32_t> v) {
    Bytes b(4 * v.size());
    size_t i = 0;
    for (int32_t x : v) store_le<int32_t>(b.data() + 4 * i++, x);
    return b;
  };
  Bytes ids(24);
  store_le<uint64_t>(ids.data(), 2);
  store_le<uint64_t>(ids.data() + 8, 5);
  store_le<uint64_t>(ids.data() + 16, 9);
  const Sec secs[] = {
      {0, 832, ids},
      {1, 896, le32({-1, -1, 0, -1, -1, 1, -1, -1, -1, 2})},  // the dense index with -1 holes
      {2, 960, le32({0, 0, 0, 0})},
      {3, 1024, {}},
      {4, 1024, {}},
      {5, 1024, le32({0, 0, 0, 0})},
      {6, 1088, {}},
      {7, 1088, {}},
      {8, 1088, {}},
      {9, 1088, le32({0, 0})},
      {10, 1152, {}},
      {11, 1152, le32({0})},
      {12, 1216, le32({0})},
      {13, 1280, le32({0})},
      {14, 1344, le32({0, 0, 0})},
      {23, 1408, le32({0, 0, 0, 0})},
      {24, 1472, {}},
      {15, 1472, {}},
      {16, 1472, Bytes(68, 0)},
      {17, 1600, le32({0, 0, 0, 0})},
      {18, 1664, {}},
      {19, 1664, {}},
      {20, 1664, le32({0})},
      {21, 1728, {}},
      {22, 1728, {}},
  };
  for (const Sec& s : secs) {
    store_section_entry(w + 88 + 24 * s.id,
                        SectionEntry{s.offset, s.bytes.size(), 0, static_cast<uint32_t>(s.bytes.size())});
    if (!s.bytes.empty()) std::memcpy(w + s.offset, s.bytes.data(), s.bytes.size());
  }
  store_le<uint32_t>(w + 1728, crc32(w, 1728));  // the trailer
  EXPECT_EQ(got, want);
}

TEST(SnapshotWriter, EmptyGraph) {
  SnapshotInput in;
  in.generation = 11;
  const Bytes bytes = write_snapshot(std::move(in)).value();
  auto r = must_parse(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags(), 0x15u);
  EXPECT_EQ(r->generation(), 11u);
  EXPECT_EQ(r->node_count(), 0u);
  EXPECT_EQ(r->string_count(), 1u);
  EXPECT_EQ(entry_of(bytes, 0), (SectionEntry{832, 0, 0, 0}));  // empty, yet placed
  EXPECT_FALSE(r->section_data(0));
  EXPECT_EQ(section_u32s(*r, 1), std::vector<uint32_t>{UINT32_MAX});
  for (uint32_t id : {2, 5, 11, 12, 13, 17, 20, 23}) EXPECT_EQ(section_u32s(*r, id), std::vector<uint32_t>{0}) << id;
  EXPECT_EQ(section_u32s(*r, 9), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(section_u32s(*r, 16), std::vector<uint32_t>(17, 0));
  for (uint32_t id : {25, 26, 27, 28}) EXPECT_EQ(entry_of(bytes, id), SectionEntry{}) << id;
}

TEST(SnapshotWriter, OrdersAndInterning) {
  auto r = must_parse(write_snapshot(sample_input()).value());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags(), 0x15u | 0x02 | 0x20);
  EXPECT_EQ(r->node_count(), 3u);
  EXPECT_EQ(r->edge_count(), 4u);
  // Nodes by id; edges of node 2 by (type, destination phys).
  EXPECT_EQ(r->node_id(2), 9u);
  EXPECT_EQ(section_u32s(*r, 2), (std::vector<uint32_t>{0, 3, 3, 4}));
  EXPECT_EQ(section_u32s(*r, 4), (std::vector<uint32_t>{1, 1, 2, 4}));
  EXPECT_EQ(section_u32s(*r, 3), (std::vector<uint32_t>{1, 2, 1, 0}));
  // In-edges by destination: node 2 <- 9 (edge 3); node 5 <- 2 type 1 (edge 0)
  // and type 2 (edge 2); node 9 <- 2 (edge 1).
  EXPECT_EQ(section_u32s(*r, 5), (std::vector<uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(section_u32s(*r, 6), (std::vector<uint32_t>{2, 0, 0, 0}));
  EXPECT_EQ(section_u32s(*r, 7), (std::vector<uint32_t>{4, 1, 2, 1}));
  EXPECT_EQ(section_u32s(*r, 8), (std::vector<uint32_t>{3, 0, 2, 1}));
  // Names by id with holes, then keys, then node values, then edge values; "L1" once.
  EXPECT_EQ(section_u32s(*r, 11), (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(r->label_count(), 3u);
  EXPECT_EQ(r->etype_count(), 4u);
  EXPECT_EQ(section_u32s(*r, 12), (std::vector<uint32_t>{0, 3, 4, 0, 5}));
  EXPECT_EQ(r->propkey_count(), 8u);
  const std::vector<std::string> texts = {"",  "L1", "L3", "T1", "T2", "T4",    "vec",
                                          "n", "flag", "f", "b",  "s",  "z", "alpha", "seven"};
  ASSERT_EQ(r->string_count(), texts.size());
  for (uint32_t s = 0; s < texts.size(); ++s) EXPECT_EQ(snapshot_string(*r, s), texts[s]) << s;
  EXPECT_EQ(section_u32s(*r, 14), (std::vector<uint32_t>{13, 0, 0}));  // the empty key is string 0
  // Labels sorted and unique.
  EXPECT_EQ(r->node_labels(0), (std::vector<uint32_t>{1, 3}));
  // Properties by key.
  EXPECT_EQ(section_u32s(*r, 18), (std::vector<uint32_t>{2, 7, 1, 4, 6, 8}));
}

TEST(SnapshotWriter, KeyIndexLayout) {
  SnapshotInput in;
  for (uint64_t id : {4, 3, 7}) {
    SnapshotNodeInput n = node(id);
    n.key = id == 7 ? "other" : "k";
    in.nodes.push_back(std::move(n));
  }
  auto r = must_parse(write_snapshot(std::move(in)).value());
  ASSERT_TRUE(r);
  auto entries = r->section_data(15);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u * 24);
  const uint64_t hk = xxh64(std::string_view("k"));
  // The two entries of "k" are adjacent, the lower node id first.
  const auto at = [&](size_t i, size_t field) { return load_le<uint64_t>(entries->data() + 24 * i + field); };
  size_t first = 0;
  while (first < 3 && at(first, 0) != hk) ++first;
  ASSERT_LT(first, 2u);
  EXPECT_EQ(at(first, 16), 3u);
  EXPECT_EQ(at(first + 1, 0), hk);
  EXPECT_EQ(at(first + 1, 16), 4u);
  EXPECT_EQ(at(first, 8), at(first + 1, 8));  // one string id, and the zero word after it
  const auto buckets = section_u32s(*r, 16);
  ASSERT_EQ(buckets.size(), 17u);
  EXPECT_EQ(buckets[hk % 16 + 1] - buckets[hk % 16], hk % 16 == xxh64(std::string_view("other")) % 16 ? 3u : 2u);

  for (auto [keyed, elements] : {std::pair{8, 17u}, std::pair{9, 19u}}) {
    SnapshotInput many;
    for (int i = 1; i <= keyed; ++i) {
      SnapshotNodeInput n = node(static_cast<uint64_t>(i));
      n.key = "key" + std::to_string(i);
      many.nodes.push_back(std::move(n));
    }
    auto m = must_parse(write_snapshot(std::move(many)).value());
    EXPECT_EQ(section_u32s(*m, 16).size(), elements) << keyed;
  }
}

// An index of many keys (built on several threads, each a run of buckets)
// holds one entry per keyed node, each bucket's entries in order of (hash,
// string id, node id) and in bucket order, its string id naming the key,
// and bucket offsets that count the entries before each bucket.
TEST(SnapshotWriter, KeyIndexOfManyKeys) {
  struct Case {
    const char* name;
    uint64_t nodes;
    uint64_t per_key;  // nodes sharing each key
  };
  for (const Case& c : {Case{"distinct keys", 200000, 1}, Case{"shared keys", 150000, 3}}) {
    SCOPED_TRACE(c.name);
    SnapshotInput in;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // (hash, node id)
    for (uint64_t i = 0; i < c.nodes; ++i) {
      SnapshotNodeInput n = node(2 * i + 5);  // every other id, in shuffled key order
      n.key = "key" + std::to_string((i * 7919) % (c.nodes / c.per_key));
      want.emplace_back(xxh64(std::string_view(*n.key)), n.id);
      in.nodes.push_back(std::move(n));
    }
    auto r = must_parse(write_snapshot(std::move(in)).value());
    ASSERT_TRUE(r);
    const auto entries = r->section_data(section::kKeyEntries).value();
    const auto offsets = section_u32s(*r, section::kKeyBuckets);
    ASSERT_EQ(entries.size(), 24 * c.nodes);
    const uint64_t buckets = 2 * c.nodes;
    ASSERT_EQ(offsets.size(), buckets + 1);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    std::tuple<uint64_t, uint64_t, uint32_t, uint64_t> last{0, 0, 0, 0};
    std::vector<uint32_t> counted(buckets + 1, 0);
    for (uint64_t i = 0; i < c.nodes; ++i) {
      const uint8_t* e = entries.data() + 24 * i;
      const uint64_t hash = load_le<uint64_t>(e), node_id = load_le<uint64_t>(e + 16);
      const uint32_t sid = load_le<uint32_t>(e + 8);
      ASSERT_EQ(load_le<uint32_t>(e + 12), 0u) << i;
      ASSERT_EQ(r->string_ref(sid).value_or(""), r->node_key(r->phys_of_node(node_id).value())) << i;
      const std::tuple<uint64_t, uint64_t, uint32_t, uint64_t> here{hash % buckets, hash, sid, node_id};
      if (i > 0) {
        ASSERT_LT(last, here) << i;
      }
      last = here;
      ++counted[hash % buckets + 1];
      got.emplace_back(hash, node_id);
    }
    for (uint64_t b = 0; b < buckets; ++b) counted[b + 1] += counted[b];
    EXPECT_EQ(offsets, counted);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST(SnapshotWriter, VectorOfAnEdgeAlone) {
  SnapshotInput in;
  in.nodes = {node(1), node(2)};
  in.edges.push_back(SnapshotEdgeInput{{{5, PropertyValue::vector({1, 2, 3})}}, 1, 2, 1});
  auto r = must_parse(write_snapshot(std::move(in)).value());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_flag(snapshot_flag::kVectorValues));
  EXPECT_EQ(r->section_data(26)->size(), 12u);
  EXPECT_EQ(load_le<uint64_t>(r->section_data(22)->data() + 8), 0u);  // vector index 0
  EXPECT_EQ(r->edge_prop(0, 5), PropertyValue::vector({1, 2, 3}));
}

TEST(SnapshotWriter, ParallelCopiesOfAnEdgeCarryTheNewestProperties) {
  SnapshotInput in;
  in.nodes = {node(1), node(2)};
  in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::integer(1)}}, 1, 2, 3});
  in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::integer(2)}}, 1, 2, 3});
  auto r = must_parse(write_snapshot(std::move(in)).value());
  EXPECT_EQ(r->edge_count(), 2u);
  EXPECT_EQ(r->find_edge(0, 3, 1), 0u);
  EXPECT_EQ(r->edge_prop(0, 1), PropertyValue::integer(2));
  EXPECT_EQ(r->edge_prop(1, 1), PropertyValue::integer(2));
}

// A streamed source must hand out nodes by id and edges by (source, type,
// destination); the writer refuses anything else rather than write arrays
// that readers would search wrongly.
TEST(SnapshotWriter, SourceOutOfOrderIsAnInternalError) {
  struct Case {
    std::vector<uint64_t> nodes;
    std::vector<SnapshotEdgeInput> edges;
    const char* message;
  };
  const Case cases[] = {
      {{2, 1}, {}, "Internal error: Snapshot source handed out node 1 after node 2"},
      {{1, 2}, {SnapshotEdgeInput{{}, 2, 1, 1}, SnapshotEdgeInput{{}, 1, 2, 1}},
       "Internal error: Snapshot source handed out edge 1-1->2 out of order"},
      {{1, 2}, {SnapshotEdgeInput{{}, 1, 2, 2}, SnapshotEdgeInput{{}, 1, 1, 1}},
       "Internal error: Snapshot source handed out edge 1-1->1 out of order"},
      {{1, 2}, {SnapshotEdgeInput{{}, 1, 2, 1}, SnapshotEdgeInput{{}, 1, 1, 1}},
       "Internal error: Snapshot source handed out edge 1-1->1 out of order"},
  };
  for (const Case& c : cases) {
    std::vector<SnapshotNodeInput> nodes;
    for (uint64_t id : c.nodes) nodes.push_back(node(id));
    std::vector<SnapshotEdgeInput> edges = c.edges;
    size_t next_node = 0, next_edge = 0;
    SnapshotSource source;
    source.next_node = [&]() { return next_node < nodes.size() ? &nodes[next_node++] : nullptr; };
    source.next_edge = [&]() { return next_edge < edges.size() ? &edges[next_edge++] : nullptr; };
    auto r = build_snapshot(SnapshotMeta{}, source);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), DbError::Kind::Internal);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SnapshotWriter, Refusals) {
  const auto message = [](SnapshotInput in) {
    auto r = write_snapshot(std::move(in));
    EXPECT_FALSE(r);
    if (r) return std::string();
    EXPECT_EQ(r.error().kind(), DbError::Kind::InvalidSnapshot);
    return r.error().message();
  };
  SnapshotInput missing_dst;
  missing_dst.nodes = {node(1)};
  missing_dst.edges = {SnapshotEdgeInput{{}, 1, 99, 1}, SnapshotEdgeInput{{}, 5, 6, 1}};
  EXPECT_EQ(message(std::move(missing_dst)), "Invalid snapshot: Edge references missing node(s): src=1, dst=99");
  // Ids without a gap from 5: ids on either side of them are no nodes.
  for (const auto& [src, dst] : std::initializer_list<std::pair<uint64_t, uint64_t>>{{5, 4}, {4, 6}, {7, 8}, {6, 0}}) {
    SnapshotInput outside;
    outside.nodes = {node(5), node(6), node(7)};
    outside.edges = {SnapshotEdgeInput{{}, 5, 6, 1}, SnapshotEdgeInput{{}, src, dst, 1}};
    EXPECT_EQ(message(std::move(outside)), "Invalid snapshot: Edge references missing node(s): src=" +
                                               std::to_string(src) + ", dst=" + std::to_string(dst));
  }
  SnapshotInput no_nodes;
  no_nodes.edges = {SnapshotEdgeInput{{}, 5, 6, 1}};
  EXPECT_EQ(message(std::move(no_nodes)), "Invalid snapshot: Edge references missing node(s): src=5, dst=6");
  SnapshotInput huge_id;
  huge_id.nodes = {node(kMaxNodeId + 1)};
  EXPECT_EQ(message(std::move(huge_id)),
            "Invalid snapshot: Node id 1073741823 is above the largest node id a snapshot can hold (1073741822)");
  SnapshotInput twice;
  twice.nodes = {node(4), node(4)};
  EXPECT_EQ(message(std::move(twice)), "Invalid snapshot: Duplicate node id 4");
  SnapshotInput huge_name;
  huge_name.label_names = {{UINT32_MAX, "x"}};
  EXPECT_EQ(message(std::move(huge_name)),
            "Invalid snapshot: Too many label names for one snapshot: section 11 would need 4294967296 elements of 4 "
            "bytes, more than 4294967295 bytes");
}

TEST(SnapshotWriter, SparseIdsGetADenseIndex) {
  // The index grows with the largest id, not with the node count. (At the
  // largest id, 2^30 - 2, it fills a section to its last 32-bit byte count;
  // too big to build in a unit test, the bound itself is checked at compile time.)
  SnapshotInput in;
  in.nodes = {node(1000), node(3), node(1 << 22)};
  in.compression = CompressionOptions{true, CompressionType::Zstd, 64, 1};
  auto bytes = write_snapshot(std::move(in));
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto r = must_parse(*bytes);
  EXPECT_EQ(r->section_entry(1).uncompressed_size, 4u * ((1 << 22) + 1));
  EXPECT_EQ(r->section_entry(1).compression, 1u);
  EXPECT_EQ(r->phys_of_node(1 << 22), 2u);
  EXPECT_EQ(r->phys_of_node(1000), 1u);
  EXPECT_FALSE(r->phys_of_node(999));
  EXPECT_FALSE(r->phys_of_node((1 << 22) + 1));
}

// Ids too sparse for a dense lookup: edges still resolve, the id map is
// produced in pieces (several, past 1 MiB) exactly as a dense array would
// hold it, whether stored as it is or compressed, and the reader finds every
// phys either from the map or by searching the ids.
TEST(SnapshotWriter, SparseIdsAreProducedInPieces) {
  const std::vector<uint64_t> ids = {3, 1000, (1 << 20) - 1, 1 << 20, 1 << 21, (1 << 22) + 5};
  for (bool compressed : {false, true}) {
    SnapshotInput in;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) in.nodes.push_back(node(*it));
    for (size_t k = 0; k + 1 < ids.size(); ++k) {
      SnapshotEdgeInput e;
      e.src = ids[k + 1];
      e.dst = ids[k];
      e.etype = 1;
      in.edges.push_back(e);
    }
    if (compressed) in.compression = CompressionOptions{true, CompressionType::Zstd, 64, 3};
    const SnapshotImage image = build_snapshot(std::move(in)).value();
    const Bytes bytes = image.to_bytes();
    ASSERT_EQ(bytes.size(), image.size());
    Bytes pieces;
    size_t piece_count = 0;
    ASSERT_TRUE(image.write_to([&](ByteSpan b) -> Status {
      pieces.insert(pieces.end(), b.begin(), b.end());
      ++piece_count;
      return {};
    }));
    EXPECT_EQ(pieces, bytes);
    if (!compressed) {
      EXPECT_GT(piece_count, 5u);
    }

    auto r = must_parse(bytes);
    EXPECT_EQ(r->section_entry(1).compression, compressed ? 1u : 0u);
    EXPECT_EQ(r->searches_node_ids(), compressed);
    if (!compressed) {
      std::vector<int32_t> dense(ids.back() + 1, -1);
      for (size_t p = 0; p < ids.size(); ++p) dense[ids[p]] = static_cast<int32_t>(p);
      const SectionBytes map = r->section_data(1).value();
      ASSERT_EQ(map.size(), 4 * dense.size());
      EXPECT_EQ(std::memcmp(map.data(), dense.data(), map.size()), 0);
    }
    for (size_t p = 0; p < ids.size(); ++p) {
      EXPECT_EQ(r->phys_of_node(ids[p]), p) << ids[p];
      if (p + 1 == ids.size() || ids[p + 1] != ids[p] + 1) {
        EXPECT_FALSE(r->phys_of_node(ids[p] + 1)) << ids[p];
      }
    }
    EXPECT_FALSE(r->phys_of_node(0));
    EXPECT_EQ(section_u32s(*r, 3), (std::vector<uint32_t>{0, 1, 2, 3, 4}));  // each node's edge to the one below
  }
}

// A node at the largest id: the image knows its size (a 4 GiB map) without
// holding the map.
TEST(SnapshotWriter, LargestIdIsNotHeld) {
  SnapshotInput in;
  in.nodes = {node(1), node(kMaxNodeId)};
  const SnapshotImage image = build_snapshot(std::move(in)).value();
  EXPECT_GT(image.size(), 4 * (kMaxNodeId + 1));
  EXPECT_LT(image.size(), 4 * (kMaxNodeId + 1) + 4096);
}

TEST(SnapshotWriter, VectorStoreSectionsPassThroughUncompressed) {
  SnapshotInput in = sample_input();
  in.vector_stores.index = Bytes{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
  in.vector_stores.data = Bytes(100, 0);
  in.compression = CompressionOptions{true, CompressionType::Zstd, 1, 3};
  auto r = must_parse(write_snapshot(std::move(in)).value());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_flag(snapshot_flag::kVectorStores));
  for (uint32_t id : {27u, 28u}) {
    EXPECT_EQ(r->section_entry(id).compression, 0u) << id;
    EXPECT_TRUE(r->section_data(id)->mapped());
  }
  EXPECT_EQ(r->section_data(27)->size(), 24u);
  EXPECT_EQ(r->section_data(28)->size(), 100u);
}

// Every section of the sample graph reads back the same under every codec.
TEST(SnapshotWriter, EverySectionRoundTripsUnderEachCompression) {
  auto plain = must_parse(write_snapshot(sample_input()).value());
  ASSERT_TRUE(plain);
  for (CompressionType t : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SnapshotInput in = sample_input();
    in.compression = CompressionOptions{true, t, 0, 5};
    const Bytes bytes = write_snapshot(std::move(in)).value();
    auto r = must_parse(bytes);
    ASSERT_TRUE(r);
    bool any_compressed = false;
    for (uint32_t id = 0; id < kSectionCount; ++id) {
      const SectionEntry e = r->section_entry(id);
      EXPECT_EQ(e.offset % 64, 0u);
      any_compressed |= e.compression == static_cast<uint32_t>(t);
      auto a = plain->section_data(id);
      auto b = r->section_data(id);
      ASSERT_EQ(a.has_value(), b.has_value()) << id;
      if (a) {
        EXPECT_TRUE(std::equal(a->bytes.begin(), a->bytes.end(), b->bytes.begin(), b->bytes.end())) << id;
      }
    }
    EXPECT_TRUE(any_compressed) << static_cast<int>(t);
    EXPECT_EQ(r->node_props(1), plain->node_props(1));
  }
}

// Sections are compressed together once all are laid out, then moved into
// place: compressed ones, ones left as they are (too small, or a node-id map
// produced piece by piece) and the produced map must interleave without one
// overwriting another, and two writes must give the same bytes.
TEST(SnapshotWriter, CompressedAndStoredSectionsInterleave) {
  const auto input = [] {
    SnapshotInput in;
    for (uint64_t id = 1; id <= 1500; ++id) {
      SnapshotNodeInput n = node(id * 3);
      n.key = "key" + std::to_string(id % 97);
      n.props = {{1, PropertyValue::integer(static_cast<int64_t>(id * id))}};
      in.nodes.push_back(std::move(n));
    }
    for (uint64_t id = 1; id < 1500; ++id) {
      in.edges.push_back(SnapshotEdgeInput{{}, id * 3, (id * 7 % 1500 + 1) * 3, static_cast<uint32_t>(id % 3 + 1)});
    }
    in.etype_names = {{1, "a"}, {2, "b"}, {3, "c"}};
    in.propkey_names = {{1, "p"}};
    return in;
  };
  auto plain = must_parse(write_snapshot(input()).value());
  ASSERT_TRUE(plain);
  // min_size: 0 compresses every section; 20000 leaves the id map (18004
  // bytes, produced as it is) and the smaller sections between the key
  // index and the property values, which are compressed.
  for (uint64_t min_size : {uint64_t{0}, uint64_t{20000}}) {
    for (CompressionType t : {CompressionType::Zstd, CompressionType::Deflate}) {
      SnapshotInput in = input();
      in.compression = CompressionOptions{true, t, min_size, 3};
      const SnapshotImage image = build_snapshot(std::move(in)).value();
      Bytes bytes;
      ASSERT_TRUE(image.write_to([&](ByteSpan b) -> Status {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
      }));
      ASSERT_EQ(bytes.size(), image.size());
      auto r = must_parse(bytes);
      ASSERT_TRUE(r) << min_size;
      uint32_t compressed = 0, stored = 0;
      std::vector<std::pair<uint64_t, uint64_t>> spans;  // (offset, end) of each section
      for (uint32_t id = 0; id < kSectionCount; ++id) {
        const SectionEntry e = r->section_entry(id);
        if (e.length == 0) continue;
        EXPECT_EQ(e.offset % 64, 0u) << id;
        spans.emplace_back(e.offset, e.offset + e.length);
        (e.compression != 0 ? compressed : stored) += 1;
        auto a = plain->section_data(id);
        auto b = r->section_data(id);
        ASSERT_EQ(a.has_value(), b.has_value()) << id;
        EXPECT_TRUE(std::equal(a->bytes.begin(), a->bytes.end(), b->bytes.begin(), b->bytes.end())) << id;
      }
      std::sort(spans.begin(), spans.end());
      for (size_t k = 1; k < spans.size(); ++k) EXPECT_LE(spans[k - 1].second, spans[k].first) << k;
      EXPECT_GE(compressed, 2u) << min_size;
      if (min_size > 0) {
        EXPECT_EQ(r->section_entry(1).compression, 0u);
        EXPECT_GT(stored, 2u);
      }
      SnapshotInput again = input();
      again.compression = CompressionOptions{true, t, min_size, 3};
      Bytes other = write_snapshot(std::move(again)).value();
      ASSERT_EQ(other.size(), bytes.size());
      std::memset(bytes.data() + 24, 0, 8);  // the clock
      std::memset(other.data() + 24, 0, 8);
      std::memset(bytes.data() + bytes.size() - 4, 0, 4);  // the checksum
      std::memset(other.data() + other.size() - 4, 0, 4);
      EXPECT_EQ(bytes, other);
    }
  }
}

// Each node's in-edges are ordered by (edge type, source, edge index),
// whichever way they are placed: a few edge types over a few destinations or
// over many ranges of them (on one thread or several), one node holding most
// in-edges, more types than are placed by range, and type ids too large to
// count (sorted per node).
TEST(SnapshotWriter, InEdgesByTypeThenSource) {
  struct Case {
    const char* what;
    uint64_t nodes;
    uint64_t per_node;  // out-edges of each node
    uint32_t types;     // 0: ids near the top of the range, beyond what is counted
    bool hub = false;   // most edges go to node 1
    bool spread = false;  // destinations over all nodes, not mostly the first
  };
  const Case cases[] = {
      {"3 types, few nodes", 40, 5, 3},
      {"12 types, few nodes", 40, 5, 12},
      {"large type ids", 40, 5, 0},
      {"3 types, many ranges", 5000, 7, 3},
      {"one type, many ranges", 3000, 4, 1},
      {"16 types, many ranges", 2000, 9, 16},
      {"20 types, many ranges", 2000, 9, 20},
      {"3 types, enough edges for several threads", 40000, 28, 3, false, true},
      {"a hub, 2 types", 3000, 30, 2},
      {"a hub, 9 types", 3000, 30, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotInput in;
    const uint64_t n = c.nodes;
    for (uint64_t id = 1; id <= n; ++id) in.nodes.push_back(node(id));
    const uint32_t kinds = c.types == 0 ? 5 : c.types;
    for (uint64_t src = 1; src <= n; ++src) {
      for (uint64_t k = 0; k < c.per_node; ++k) {
        // Later sources take lower types, so the order of the out-edges is
        // not the order the in-edges need.
        const auto step = static_cast<uint32_t>((n - src + k) % kinds);
        const uint32_t etype = c.types == 0 ? UINT32_MAX - 10 + step : step + 1;
        const uint64_t dst = c.hub && k % 10 != 9 ? 1
                             : c.spread          ? (src * 7919 + k * 104729) % n + 1
                                                 : (src * 7 + k * 3) % std::min<uint64_t>(n, 97 * k + 4) + 1;
        in.edges.push_back(SnapshotEdgeInput{{}, src, dst, etype});
      }
    }
    auto r = must_parse(write_snapshot(std::move(in)).value());
    ASSERT_TRUE(r);
    const std::vector<uint32_t> out_off = section_u32s(*r, 2), dsts = section_u32s(*r, 3), ts = section_u32s(*r, 4);
    std::vector<std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>> want(n);
    for (uint32_t p = 0; p < n; ++p) {
      for (uint32_t e = out_off[p]; e < out_off[p + 1]; ++e) want[dsts[e]].emplace_back(ts[e], p, e);
    }
    const std::vector<uint32_t> in_off = section_u32s(*r, 5), srcs = section_u32s(*r, 6),
                                in_types = section_u32s(*r, 7), edges = section_u32s(*r, 8);
    ASSERT_EQ(in_off.size(), n + 1);
    ASSERT_EQ(srcs.size(), dsts.size());
    for (uint32_t p = 0; p < n; ++p) {
      std::sort(want[p].begin(), want[p].end());
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
      for (uint32_t i = in_off[p]; i < in_off[p + 1]; ++i) got.emplace_back(in_types[i], srcs[i], edges[i]);
      ASSERT_EQ(got, want[p]) << "node phys " << p;
    }
  }
}

TEST(SnapshotWriter, SectionsBelowTheMinimumSizeStayUncompressed) {
  SnapshotInput in;
  for (uint64_t id = 1; id <= 8; ++id) in.nodes.push_back(node(id));  // section 0: 64 bytes
  in.compression = CompressionOptions{true, CompressionType::Zstd, 65, 3};
  auto r = must_parse(write_snapshot(std::move(in)).value());
  EXPECT_EQ(r->section_entry(0).compression, 0u);
  EXPECT_EQ(r->section_entry(16).compression, 1u);  // 68 zero bytes compress
}

TEST(SnapshotWriter, TwoRunsDifferOnlyInTheClockAndTrailer) {
  Bytes a = write_snapshot(sample_input()).value();
  Bytes b = write_snapshot(sample_input()).value();
  ASSERT_EQ(a.size(), b.size());
  std::memset(a.data() + 24, 0, 8);
  std::memset(b.data() + 24, 0, 8);
  std::memset(a.data() + a.size() - 4, 0, 4);
  std::memset(b.data() + b.size() - 4, 0, 4);
  EXPECT_EQ(a, b);
}

// Every node and edge of `r` pulled again: as stored rows (the checkpoint's
// copy of what no layer touched), or decoded through the reader's accessors
// (what a read of an untouched node or edge gives).
class ReadBack {
 public:
  // `stored`: nodes and edges go as stored rows; `reuse`: the source names
  // `r` as its stored snapshot even so; `change_first`: the first node goes
  // decoded, with a property changed.
  ReadBack(const SnapshotReader& r, bool stored, bool reuse = true, bool change_first = false)
      : r_(r), stored_(stored), reuse_(reuse || stored), change_first_(change_first) {}

  // Every node as one block of stored slots, and every node's out-edges as
  // one block of stored rows (SnapshotNodeInput::stored_count,
  // SnapshotEdgeInput::source_slots).
  static SnapshotSource in_blocks(const SnapshotReader& r) {
    SnapshotSource s;
    s.stored = &r;
    auto node = std::make_shared<SnapshotNodeInput>();
    node->id = r.node_id(0).value();
    node->stored_slot = 0;
    node->as_stored = true;
    node->stored_count = static_cast<uint32_t>(r.node_count());
    auto edge = std::make_shared<SnapshotEdgeInput>();
    edge->source_slots = static_cast<uint32_t>(r.node_count());
    s.next_node = [node, given = false]() mutable { return std::exchange(given, true) ? nullptr : node.get(); };
    s.next_edge = [edge, given = false]() mutable { return std::exchange(given, true) ? nullptr : edge.get(); };
    return s;
  }

  SnapshotSource source() {
    SnapshotSource s;
    s.stored = reuse_ ? &r_ : nullptr;
    s.next_node = [this] { return next_node(); };
    s.next_edge = [this] { return next_edge(); };
    return s;
  }

 private:
  SnapshotNodeInput* next_node() {
    if (node_at_ >= r_.node_count()) return nullptr;
    const auto phys = static_cast<uint32_t>(node_at_++);
    node_ = SnapshotNodeInput{};
    node_.id = r_.node_id(phys).value();
    const bool changed = change_first_ && phys == 0;
    node_.stored_slot = reuse_ ? std::optional<uint32_t>(phys) : std::nullopt;
    node_.as_stored = stored_ && !changed;
    if (!node_.as_stored) {
      node_.key = r_.node_key(phys);
      node_.labels = r_.node_labels(phys).value_or(std::vector<uint32_t>{});
      node_.props = r_.node_props(phys).value_or(SnapshotProps{});
    }
    if (changed) node_.props.emplace_back(2, PropertyValue::integer(43));
    return &node_;
  }

  SnapshotEdgeInput* next_edge() {
    while (true) {
      if (at_ < list_.size()) {
        const uint64_t e = list_[at_++];
        edge_ = SnapshotEdgeInput{};
        edge_.src = src_;
        edge_.etype = types_[at_ - 1];
        edge_.dst = dsts_[at_ - 1];
        edge_.props = r_.edge_props(e).value_or(SnapshotProps{});
        return &edge_;
      }
      if (src_phys_ >= r_.node_count()) return nullptr;
      const auto phys = static_cast<uint32_t>(src_phys_++);
      list_.clear();
      types_.clear();
      dsts_.clear();
      at_ = stored_ ? UINT64_MAX : 0;
      src_ = r_.node_id(phys).value();
      SnapshotEdgeIter it = r_.out_edges(phys);
      while (auto e = it.next()) {
        list_.push_back(e->edge);
        types_.push_back(e->etype);
        dsts_.push_back(r_.node_id(e->dst).value());
      }
      if (stored_ && !list_.empty()) {
        edge_ = SnapshotEdgeInput{};
        edge_.src = src_;
        edge_.stored_edges = list_;
        return &edge_;
      }
    }
  }

  const SnapshotReader& r_;
  bool stored_, reuse_, change_first_;
  uint64_t node_at_ = 0, src_phys_ = 0, at_ = 0, src_ = 0;
  std::vector<uint64_t> list_, dsts_;
  std::vector<uint32_t> types_;
  SnapshotNodeInput node_;
  SnapshotEdgeInput edge_;
};

Bytes without_clock(SnapshotImage image) {
  Bytes out = image.to_bytes();
  std::memset(out.data() + 24, 0, 8);  // the clock
  std::memset(out.data() + out.size() - 4, 0, 4);
  return out;
}

Bytes write_back(const SnapshotReader& r, const SnapshotInput& names, bool stored) {
  ReadBack back(r, stored);
  return without_clock(build_snapshot(names, back.source()).value());
}

// A graph whose edge sections pass 1 MiB: 300k edges over 50k nodes in a
// fixed pseudo-random pattern, some with properties.
SnapshotInput many_edges(const std::optional<CompressionOptions>& compression) {
  SnapshotInput in;
  for (uint64_t id = 1; id <= 50000; ++id) in.nodes.push_back(node(id));
  uint64_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    SnapshotEdgeInput e;
    e.src = 1 + (x >> 33) % 50000;
    e.dst = 1 + (x >> 13) % 50000;
    e.etype = 1 + static_cast<uint32_t>(x % 3);
    if (i % 7 == 0) e.props.push_back({1, PropertyValue::integer(i)});
    in.edges.push_back(std::move(e));
  }
  in.compression = compression;
  return in;
}

// What a target was handed: the bytes at their offsets, in order, then the
// head; the first failure it is told to give, at its `fail_at`-th call.
struct RecordingTarget {
  Bytes bytes;
  uint64_t calls = 0;
  uint64_t fail_at = UINT64_MAX;
  bool out_of_order = false;
  bool finished = false;
  SnapshotTarget target() {
    return SnapshotTarget{[this](uint64_t at, ByteSpan b) -> Status {
                            if (++calls == fail_at) return fail(DbError::io("disk gone"));
                            if (finished || at != std::max<uint64_t>(bytes.size(), data_start(kSectionCount))) {
                              out_of_order = true;
                            }
                            bytes.resize(std::max<uint64_t>(bytes.size(), at), 0);
                            bytes.insert(bytes.end(), b.begin(), b.end());
                            return {};
                          },
                          [this](ByteSpan head) -> Status {
                            if (++calls == fail_at) return fail(DbError::io("disk gone"));
                            if (finished) out_of_order = true;
                            finished = true;
                            std::copy(head.begin(), head.end(), bytes.begin());
                            return {};
                          }};
  }
};

// Streamed to a target, a snapshot is the image's bytes, handed over in
// order with the head last, and parses with its checksum whatever the
// compression: none, zstd in several frames (sections past 1 MiB), gzip and
// deflate as one stream each, a node-id map produced in pieces.
TEST(SnapshotWriter, AStreamedSnapshotIsTheImagesBytes) {
  struct Case {
    const char* what;
    std::function<SnapshotInput()> input;
  };
  const auto with = [](CompressionType t) { return CompressionOptions{true, t, 64, 3}; };
  const std::vector<Case> cases = {
      {"uncompressed", [] { return many_edges(std::nullopt); }},
      {"zstd", [&] { return many_edges(with(CompressionType::Zstd)); }},
      {"gzip", [&] { return many_edges(with(CompressionType::Gzip)); }},
      {"deflate", [&] { return many_edges(with(CompressionType::Deflate)); }},
      {"sparse ids, zstd", [&] {
         SnapshotInput in = sample_input();
         in.nodes.push_back(node(3u << 20));
         in.compression = with(CompressionType::Zstd);
         return in;
       }},
      {"sparse ids, uncompressed", [] {
         SnapshotInput in = sample_input();
         in.nodes.push_back(node(3u << 20));
         return in;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotInput in = c.input();
    const SnapshotImage image = build_snapshot(in).value();
    RecordingTarget rec;
    const SnapshotTarget target = rec.target();
    const auto streamed = stream_snapshot(in, in_memory_source(in), target);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(rec.finished);
    EXPECT_FALSE(rec.out_of_order);
    EXPECT_EQ(streamed->size, image.size());
    ASSERT_EQ(rec.bytes.size(), image.size());
    ASSERT_TRUE(must_parse(rec.bytes));  // the checksum holds
    Bytes expected = image.to_bytes();
    for (Bytes* b : {&expected, &rec.bytes}) {
      std::memset(b->data() + 24, 0, 8);  // the clock
      std::memset(b->data() + b->size() - 4, 0, 4);
    }
    EXPECT_EQ(rec.bytes, expected);
  }
  // A target that fails stops the write: the failure is the result, and
  // the head never goes out.
  for (const uint64_t fail_at : {1ull, 5ull, 40ull}) {
    SCOPED_TRACE(fail_at);
    SnapshotInput in = many_edges(with(CompressionType::Zstd));
    RecordingTarget rec;
    rec.fail_at = fail_at;
    const SnapshotTarget target = rec.target();
    const auto streamed = stream_snapshot(in, in_memory_source(in), target);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), DbError::io("disk gone").message());
    EXPECT_FALSE(rec.finished);
  }
}

// Streamed to a target, every section is let go once it is written, in
// whatever form it came (bytes, an array taken over or shared, a section
// compressed in one frame or several, or stored as it is because
// compression would not shorten it): nothing of the snapshot stays held
// until the sink goes.
TEST(SnapshotWriter, ASinkHoldsNoSectionOnceWritten) {
  const auto with = [](CompressionType t) { return CompressionOptions{true, t, 64, 3}; };
  for (const CompressionOptions& options :
       {CompressionOptions{}, with(CompressionType::Zstd), with(CompressionType::Gzip)}) {
    SCOPED_TRACE(static_cast<int>(options.compression_type) * 2 + options.enabled);
    RecordingTarget rec;
    const SnapshotTarget target = rec.target();
    SectionSink sink(options, nullptr, &target);
    Bytes noise(4096);
    uint64_t x = 88172645463325252ull;
    for (uint8_t& b : noise) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    // Emitted out of the order they are written in.
    sink.emit_bytes(section::kStringBytes, Bytes(3 << 20, 'a'));
    sink.emit_words(section::kOutDsts, std::vector<uint32_t>(1 << 18, 7));
    auto shared = std::make_shared<std::vector<uint32_t>>(1 << 18, 9);
    sink.emit_shared(section::kOutTypes, shared);
    shared.reset();
    sink.emit_bytes(section::kLabelIds, std::move(noise));
    sink.emit_u32(section::kNodeKeys, 1000, [](uint64_t i) { return static_cast<uint32_t>(i); });
    ASSERT_TRUE(sink.finish(SnapshotHeader{}));
    EXPECT_TRUE(rec.finished);
    EXPECT_EQ(sink.held_bytes(), 0u);
  }
}

// A zstd section of many chunks goes out chunk by chunk once the chunks done
// are sure to leave it shorter, while the rest are still compressed: however
// its chunks mix compressible and random bytes, the streamed snapshot is the
// image's, each section stored compressed exactly when that is shorter, and
// every section is let go once written.
TEST(SnapshotWriter, SectionsWrittenAheadOfTheirLastChunkAreTheImagesBytes) {
  const CompressionOptions zstd{true, CompressionType::Zstd, 64, 3};
  const uint64_t mib = kZstdChunkBytes;
  // Chunk c is random bytes when random(c), else random values below 16
  // (which compress to about half, and slowly).
  const auto section = [&](uint64_t chunks, uint64_t tail, const std::function<bool(uint64_t)>& random) {
    Bytes b(chunks * mib + tail);
    uint64_t x = 88172645463325252ull + chunks;
    for (uint64_t i = 0; i < b.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b[i] = static_cast<uint8_t>(random(i / mib) ? x : x % 16);
    }
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool compressed;
  };
  std::vector<Case> cases;
  cases.push_back({"compressible", section(24, 5, [](uint64_t) { return false; }), true});
  cases.push_back({"random after the first chunks", section(24, 0, [](uint64_t c) { return c >= 3; }), true});
  cases.push_back({"random but the last chunk", section(24, 100, [](uint64_t c) { return c < 23; }), true});
  cases.push_back({"random every other chunk", section(17, 0, [](uint64_t c) { return c % 2 == 1; }), true});
  cases.push_back({"random", section(20, 3, [](uint64_t) { return true; }), false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The section between two others in the order, so that it is placed
    // while the one before is still being compressed or written.
    const Bytes first = section(2, 0, [](uint64_t) { return false; });
    const auto emit_all = [&](SectionSink& sink) {
      sink.emit_bytes(section::kNodeIds, Bytes(first));
      sink.emit_bytes(section::kOutDsts, Bytes(c.bytes));
      sink.emit_words(section::kOutTypes, std::vector<uint32_t>(3 << 18, 7));
    };
    SectionSink in_memory(zstd, nullptr, nullptr);
    emit_all(in_memory);
    const Bytes image = in_memory.finish(SnapshotHeader{}).value().to_bytes();
    RecordingTarget rec;
    const SnapshotTarget target = rec.target();
    SectionSink streamed(zstd, nullptr, &target);
    emit_all(streamed);
    ASSERT_TRUE(streamed.finish(SnapshotHeader{}));
    EXPECT_TRUE(rec.finished);
    EXPECT_FALSE(rec.out_of_order);
    EXPECT_EQ(streamed.held_bytes(), 0u);
    ASSERT_EQ(rec.bytes.size(), image.size());
    EXPECT_TRUE(rec.bytes == image);
    const SectionEntry e = load_section_entry(image.data() + kSnapshotHeaderBytes + kSectionEntryBytes * section::kOutDsts);
    EXPECT_EQ(e.uncompressed_size, c.bytes.size());
    EXPECT_EQ(e.compression != 0, c.compressed);
    EXPECT_EQ(e.length < e.uncompressed_size, c.compressed);
  }
}

// Sections handed in while the sink places (as the builder does once the
// graph is pulled) are written as soon as they and those before them are
// final, not left to finish(): a section stored as it is comes in final, and
// one compressed becomes final on another thread. Whatever order the rest
// come in, the streamed snapshot is the image's.
TEST(SnapshotWriter, SectionsHandedInWhilePlacingAreWrittenAtOnce) {
  for (const CompressionOptions& options : {CompressionOptions{}, CompressionOptions{true, CompressionType::Zstd, 64, 3}}) {
    SCOPED_TRACE(static_cast<int>(options.compression_type));
    const auto words = [](uint32_t n, uint32_t v) { return std::vector<uint32_t>(n, v); };
    const auto emit_first = [&](SectionSink& sink, uint32_t i) {
      sink.emit_words(i == 0 ? section::kNodeIds : section::kNodeIdMap, words(2000 + i, i + 1));
    };
    // Out of their order: the in-edge offsets before the out-edge ones, as
    // the builder hands them in.
    const auto emit_rest = [&](SectionSink& sink) {
      sink.emit_words(section::kOutDsts, words(3 << 18, 5));
      sink.emit_words(section::kInOffsets, words(1000, 4));
      sink.emit_words(section::kOutOffsets, words(1001, 3));
      sink.emit_bytes(section::kStringBytes, Bytes(5000, 'b'));
    };
    SectionSink in_memory(options, nullptr, nullptr);
    for (uint32_t i = 0; i < 2; ++i) emit_first(in_memory, i);
    emit_rest(in_memory);
    const Bytes image = in_memory.finish(SnapshotHeader{}).value().to_bytes();

    RecordingTarget rec;
    const SnapshotTarget recording = rec.target();
    std::atomic<uint64_t> appended{0};
    const SnapshotTarget target{[&](uint64_t at, ByteSpan b) {
                                  Status st = recording.append(at, b);
                                  appended += b.size();
                                  return st;
                                },
                                recording.finish};
    SectionSink streamed(options, nullptr, &target);
    streamed.place_during([&] {
      // Each of the first two is written by the placing thread while this
      // one waits; the second comes once the placing thread waits for it.
      uint64_t seen = 0;
      for (uint32_t i = 0; i < 2; ++i) {
        emit_first(streamed, i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (appended == seen && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(appended.load(), seen) << i;
        seen = appended;
      }
      emit_rest(streamed);
    });
    ASSERT_TRUE(streamed.finish(SnapshotHeader{}));
    EXPECT_TRUE(rec.finished);
    EXPECT_FALSE(rec.out_of_order);
    EXPECT_EQ(streamed.held_bytes(), 0u);
    EXPECT_TRUE(rec.bytes == image);
  }
}

// A zstd section larger than a chunk is stored as several frames, each
// compressed on its own: it reads back whole, two writes of one graph give
// the same bytes, and a section that compression does not shorten is stored
// as it is.
TEST(SnapshotWriter, LargeZstdSectionsAreFramesThatReadBackWhole) {
  const CompressionOptions zstd{true, CompressionType::Zstd, 64, 3};
  const SnapshotImage first = build_snapshot(many_edges(zstd)).value();
  EXPECT_EQ(without_clock(build_snapshot(many_edges(zstd)).value()),
            without_clock(build_snapshot(many_edges(zstd)).value()));
  const auto r = must_parse(first.to_bytes());
  const auto plain = must_parse(write_snapshot(many_edges(std::nullopt)).value());
  ASSERT_TRUE(r && plain);
  bool several_frames = false;
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    SCOPED_TRACE(id);
    const SectionEntry e = r->section_entry(id);
    EXPECT_EQ(e.uncompressed_size, plain->section_entry(id).uncompressed_size);
    EXPECT_EQ(r->section_data(id).has_value(), plain->section_data(id).has_value());
    if (!r->section_data(id)) continue;
    const auto got = r->section_data(id);
    const auto want = plain->section_data(id);
    EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), want->bytes.begin(), want->bytes.end()));
    if (e.compression == 1) {
      EXPECT_LT(e.length, e.uncompressed_size);
      several_frames |= e.uncompressed_size > kZstdChunkBytes;
    }
  }
  EXPECT_TRUE(several_frames);
  // Destinations drawn at random over 50k nodes barely compress in small
  // sections; with min_size 0 every section is tried, and any that does not
  // get shorter is stored as it is.
  const auto tiny = must_parse(write_snapshot([] {
                                 SnapshotInput in;
                                 for (uint64_t id : {7, 900, 40000}) in.nodes.push_back(node(id));
                                 in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 3};
                                 return in;
                               }())
                                   .value());
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    const SectionEntry e = tiny->section_entry(id);
    if (e.compression != 0) {
      EXPECT_LT(e.length, e.uncompressed_size) << id;
    }
  }
}

TEST(SnapshotWriter, StoredRowsAreCopiedAsTheirReadsWouldBeWritten) {
  SnapshotInput in = sample_input();
  // A text shared by a node and an edge, a vector on an edge.
  in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::vector({2.0f})}, {7, PropertyValue::string("seven")}}, 5, 5, 1});
  Bytes original = write_snapshot(in).value();
  Bytes damaged = original;
  {
    // Rows no writer makes, which the reads still give something for: node
    // 2's labels and property keys out of order (phys 0), a value record of
    // node 5 that no read decodes, and an edge's string id past the table.
    const auto at = [&](uint32_t id) { return damaged.data() + entry_of(damaged, id).offset; };
    uint8_t* labels = at(section::kLabelIds);
    std::swap_ranges(labels, labels + 4, labels + 4);
    uint8_t* keys = at(section::kNodePropKeys);
    std::swap_ranges(keys, keys + 4, keys + 4);
    const uint32_t n5_first = load_le<uint32_t>(at(section::kNodePropOffsets) + 4);
    at(section::kNodePropValues)[kValueRecordBytes * (n5_first + 1)] = 9;
    const uint8_t* values = at(section::kEdgePropValues);
    for (uint32_t i = 0; i < entry_of(damaged, section::kEdgePropValues).length / kValueRecordBytes; ++i) {
      if (values[kValueRecordBytes * i] == static_cast<uint8_t>(PropTag::String)) {
        store_le<uint64_t>(at(section::kEdgePropValues) + kValueRecordBytes * i + 8, 999);
        break;
      }
    }
    reseal(damaged);
  }
  // No edge has a property: the stored snapshot has no edge property rows
  // to copy, and its edges' offsets are all equal.
  SnapshotInput bare = in;
  for (SnapshotEdgeInput& e : bare.edges) e.props.clear();
  Bytes no_edge_props = write_snapshot(bare).value();
  SnapshotInput names;
  names.label_names = in.label_names;
  names.etype_names = in.etype_names;
  names.propkey_names = in.propkey_names;
  names.generation = in.generation;
  for (const auto& [what, bytes] : {std::pair{"original", &original}, std::pair{"damaged", &damaged},
                                     std::pair{"no edge properties", &no_edge_props}}) {
    SCOPED_TRACE(what);
    const auto r = must_parse(*bytes);
    ASSERT_TRUE(r);
    const Bytes decoded = write_back(*r, names, false);
    EXPECT_EQ(write_back(*r, names, true), decoded);
    // As blocks: the rows no writer makes go node by node.
    EXPECT_EQ(without_clock(build_snapshot(names, ReadBack::in_blocks(*r)).value()), decoded) << "in blocks";
  }
  // Stored edges must name destinations handed out from their slots.
  const auto r = must_parse(original);
  SnapshotSource bad;
  bad.stored = r.get();
  SnapshotNodeInput lone = node(2);
  bool given = false;
  bad.next_node = [&]() -> SnapshotNodeInput* { return std::exchange(given, true) ? nullptr : &lone; };
  std::vector<uint64_t> first_edge{0};
  SnapshotEdgeInput row;
  row.src = 2;
  row.stored_edges = first_edge;
  bool handed = false;
  bad.next_edge = [&]() -> SnapshotEdgeInput* { return std::exchange(handed, true) ? nullptr : &row; };
  const auto refused = build_snapshot(names, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DbError::Kind::Internal);
}

// A snapshot this process wrote lends its string ids to the keys of the next
// one while names and keys come in the same order, and its string sections
// and key index while they come out the same: whatever changed (keys
// renamed, swapped, taking a name's or a value's text, shared, empty, nodes
// gone or new, names added, a value's text), the bytes are those of a fresh
// write of the same graph.
TEST(SnapshotWriter, KeysFollowTheStoredStringTableOnlyWhileItMatches) {
  SnapshotInput base;
  base.label_names = {{1, "L1"}, {2, "L2"}};
  base.etype_names = {{1, "t"}};
  base.propkey_names = {{1, "p"}, {2, "s"}};
  for (uint64_t i = 1; i <= 12; ++i) {
    SnapshotNodeInput n = node(10 * i);
    if (i != 3) n.key = "k" + std::to_string(i);
    n.labels = {static_cast<uint32_t>(1 + i % 2)};
    n.props = {{1, PropertyValue::integer(static_cast<int64_t>(i))}};
    base.nodes.push_back(std::move(n));
    base.edges.push_back(SnapshotEdgeInput{{{2, PropertyValue::string(i % 2 ? "k4" : "edge")}}, 10 * i, 10, 1});
  }
  base.nodes[1].props.emplace_back(2, PropertyValue::string("shared"));
  base.nodes[4].props.emplace_back(2, PropertyValue::string("k9"));
  base.nodes[8].key = "L2";  // a name's text: its string comes before the keys
  // Uncompressed, and compressed: then the sections that come out the same
  // (the strings, the key index) are taken over as stored.
  CompressionOptions zstd;
  zstd.enabled = true;
  zstd.min_size = 1;
  for (const std::optional<CompressionOptions>& compression : {std::optional<CompressionOptions>(), std::optional(zstd)}) {
    SCOPED_TRACE(compression ? "compressed" : "uncompressed");
    base.compression = compression;
    const SnapshotImage first = build_snapshot(base).value();
    const auto r = must_parse(first.to_bytes());
    ASSERT_TRUE(r);
    r->note_written(first.written());

    const auto at = [](SnapshotInput& in, uint64_t id) -> SnapshotNodeInput& {
      return *std::find_if(in.nodes.begin(), in.nodes.end(), [&](const SnapshotNodeInput& n) { return n.id == id; });
    };
    struct Case {
      const char* what;
      std::function<void(SnapshotInput&)> change;
      std::vector<uint64_t> changed;  // handed over decoded, with their stored slot
    };
    const Case cases[] = {
        {"unchanged", [](SnapshotInput&) {}, {}},
        {"a key renamed", [&](SnapshotInput& in) { at(in, 40).key = "k4-new"; }, {40}},
        {"a keyed node gone", [](SnapshotInput& in) { in.nodes.erase(in.nodes.begin() + 5); }, {}},
        {"two keys swapped",
         [&](SnapshotInput& in) {
           at(in, 20).key = "k11";
           at(in, 110).key = "k2";
         },
         {20, 110}},
        {"a key takes a value's text", [&](SnapshotInput& in) { at(in, 70).key = "shared"; }, {70}},
        {"a key takes a name's text", [&](SnapshotInput& in) { at(in, 80).key = "L1"; }, {80}},
        {"a node gains a key", [&](SnapshotInput& in) { at(in, 30).key = "k3"; }, {30}},
        {"a key that was a name's text renamed", [&](SnapshotInput& in) { at(in, 90).key = "k9-new"; }, {90}},
        {"two nodes with one key", [&](SnapshotInput& in) { at(in, 20).key = "k5"; }, {20}},
        {"a new keyed node between",
         [](SnapshotInput& in) {
           SnapshotNodeInput n = node(55);
           n.key = "k-mid";
           in.nodes.insert(in.nodes.begin() + 5, std::move(n));
         },
         {}},
        {"a new name", [](SnapshotInput& in) { in.label_names[3] = "L3"; }, {}},
        {"a value's text changed, as long as before",
         [&](SnapshotInput& in) { at(in, 20).props.back().second = PropertyValue::string("sharee"); },
         {20}},
        {"a node gets the empty text as its key", [&](SnapshotInput& in) { at(in, 30).key = ""; }, {30}},
        {"the empty text as a key after a key renamed",
         [&](SnapshotInput& in) {
           at(in, 20).key = "k2-new";
           at(in, 30).key = "";
         },
         {20, 30}},
    };
    for (const Case& c : cases) {
      SnapshotInput after;
      static_cast<SnapshotMeta&>(after) = static_cast<const SnapshotMeta&>(base);
      after.nodes = base.nodes;
      c.change(after);
      // Edges between the nodes left, as the fresh write gets them.
      for (const SnapshotEdgeInput& e : base.edges) {
        const auto live = [&](uint64_t id) {
          return std::any_of(after.nodes.begin(), after.nodes.end(), [&](const SnapshotNodeInput& n) { return n.id == id; });
        };
        if (live(e.src) && live(e.dst)) after.edges.push_back(e);
      }
      std::vector<SnapshotNodeInput> nodes = after.nodes;
      for (SnapshotNodeInput& n : nodes) {
        const auto slot = r->phys_of_node(n.id);
        if (!slot) continue;
        n.stored_slot = *slot;
        n.as_stored = std::find(c.changed.begin(), c.changed.end(), n.id) == c.changed.end();
      }
      std::vector<SnapshotEdgeInput> edges = after.edges;
      size_t next_node = 0, next_edge = 0;
      SnapshotSource source;
      source.stored = r.get();
      source.next_node = [&]() { return next_node < nodes.size() ? &nodes[next_node++] : nullptr; };
      source.next_edge = [&]() { return next_edge < edges.size() ? &edges[next_edge++] : nullptr; };
      const Bytes lent = without_clock(build_snapshot(after, source).value());
      EXPECT_EQ(lent, without_clock(build_snapshot(std::move(after)).value())) << c.what;
    }
  }
}

// A section whose bytes are those of the snapshot being replaced, written
// with the same settings, keeps its stored bytes instead of being compressed
// again; the snapshot is byte for byte what a fresh write gives, whether
// nothing changed, one node did, or the settings did.
TEST(SnapshotWriter, UnchangedSectionsKeepTheirStoredBytes) {
  SnapshotInput in = sample_input();
  for (uint64_t id = 20; id < 400; ++id) {  // sections long enough to compress
    SnapshotNodeInput n = node(id);
    n.key = "key" + std::to_string(id % 50);
    n.props = {{2, PropertyValue::integer(static_cast<int64_t>(id % 7))}};
    in.nodes.push_back(std::move(n));
    in.edges.push_back(SnapshotEdgeInput{{}, id, 2, 1});
  }
  CompressionOptions zstd;
  zstd.enabled = true;
  CompressionOptions deflate = zstd;
  deflate.compression_type = CompressionType::Deflate;
  in.compression = zstd;
  SnapshotInput names;
  names.label_names = in.label_names;
  names.etype_names = in.etype_names;
  names.propkey_names = in.propkey_names;
  names.generation = in.generation;
  const SnapshotImage first = build_snapshot(in).value();
  const auto r = must_parse(first.to_bytes());
  ASSERT_TRUE(r);
  const WrittenSections& written = first.written();
  ASSERT_EQ(written.hashes.size(), kSectionCount);
  EXPECT_TRUE(written.hashes[section::kNodeIds].has_value());
  r->note_written(written);
  struct Case {
    const char* what;
    CompressionOptions options;
    bool change_first;
  };
  for (const Case& c : {Case{"unchanged", zstd, false}, Case{"one node changed", zstd, true},
                        Case{"other settings", deflate, false}}) {
    names.compression = c.options;
    ReadBack reusing(*r, true, true, c.change_first);
    ReadBack fresh(*r, false, false, c.change_first);
    EXPECT_EQ(without_clock(build_snapshot(names, reusing.source()).value()),
              without_clock(build_snapshot(names, fresh.source()).value()))
        << c.what;
  }
  // A hash that matches bytes that differ is caught by the comparison.
  WrittenSections lying = written;
  const auto again = must_parse(first.to_bytes());
  names.compression = zstd;
  ReadBack plain(*again, false, false, true);
  const SnapshotImage changed = build_snapshot(names, plain.source()).value();
  lying.hashes[section::kNodePropValues] = changed.written().hashes[section::kNodePropValues];
  again->note_written(lying);
  ReadBack reusing(*again, true, true, true);
  EXPECT_EQ(without_clock(build_snapshot(names, reusing.source()).value()), without_clock(build_snapshot(names, ReadBack(*again, false, false, true).source()).value()));
}

}  // namespace
}  // namespace morvid
