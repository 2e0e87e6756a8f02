#include <gtest/gtest.h>

#include <set>

#include "snapshot_test_support.h"

namespace morvid {
namespace {

// The sample graph: phys 0 = node 2 (key "alpha", labels 1 3, props 2 -> -42,
// 7 -> "seven"), phys 1 = node 5 (props 1 vector, 4 float, 6 bool, 8 null),
// phys 2 = node 9 (empty key, label 1); edges 0: 2-1->5, 1: 2-1->9,
// 2: 2-2->5, 3: 9-4->2 with prop 3 -> "L1".
class SnapshotAccessors : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = write_snapshot(sample_input()).value();
    reader_ = must_parse(bytes_);
    ASSERT_TRUE(reader_);
  }
  // Changes a u32 or a byte inside a section and re-seals the snapshot.
  std::shared_ptr<SnapshotReader> with_u32(uint32_t section, uint64_t index, uint32_t v) {
    Bytes b = bytes_;
    store_le<uint32_t>(b.data() + entry_of(b, section).offset + 4 * index, v);
    reseal(b);
    return must_parse(b);
  }
  std::shared_ptr<SnapshotReader> with_byte(uint64_t at, uint8_t v) {
    Bytes b = bytes_;
    b[at] = v;
    reseal(b);
    return must_parse(b);
  }
  uint64_t offset_of(uint32_t section) const { return entry_of(bytes_, section).offset; }

  Bytes bytes_;
  std::shared_ptr<SnapshotReader> reader_;
};

TEST_F(SnapshotAccessors, NodeIdsAndPhys) {
  const SnapshotReader& r = *reader_;
  EXPECT_EQ(r.phys_of_node(2), 0u);
  EXPECT_EQ(r.phys_of_node(9), 2u);
  EXPECT_EQ(r.node_id(1), 5u);
  EXPECT_FALSE(r.node_id(3));
  for (uint64_t id : {uint64_t{0}, uint64_t{3}, uint64_t{10}, (uint64_t{1} << 62) + 2, (uint64_t{1} << 62) + 5,
                      UINT64_MAX}) {
    EXPECT_FALSE(r.phys_of_node(id)) << id;  // 2^62 + 2 would wrap onto node 2 if 4 x id were not checked
  }
}

TEST_F(SnapshotAccessors, KeysAndStrings) {
  const SnapshotReader& r = *reader_;
  EXPECT_EQ(r.node_key(0), "alpha");
  EXPECT_FALSE(r.node_key(1));  // no key
  EXPECT_FALSE(r.node_key(2));  // the empty key is string 0
  EXPECT_EQ(snapshot_string(r, 0), "");
  EXPECT_EQ(r.cached_string(1), "L1");
  EXPECT_EQ(r.cached_string(1)->data(), r.cached_string(1)->data());
  EXPECT_FALSE(r.cached_string(static_cast<uint32_t>(r.string_count())));
  EXPECT_FALSE(r.cached_string(static_cast<uint32_t>(r.string_count() + 1)));

  const auto all = [&](const SnapshotReader& reader, std::string_view key) {
    std::vector<uint64_t> ids;
    auto it = reader.nodes_with_key(key);
    while (auto id = it.next()) ids.push_back(*id);
    return ids;
  };
  EXPECT_EQ(all(r, "alpha"), std::vector<uint64_t>{2});
  EXPECT_EQ(all(r, ""), std::vector<uint64_t>{9});
  EXPECT_TRUE(all(r, "missing").empty());
  EXPECT_TRUE(all(r, "seven").empty());  // a string of the table, but nobody's key

  // A string whose bytes are not UTF-8 reads as absent.
  const uint64_t alpha = offset_of(section::kStringBytes) + load_le<uint32_t>(bytes_.data() + offset_of(9) + 4 * 13);
  auto bad = with_byte(alpha, 0xFF);
  EXPECT_FALSE(bad->node_key(0));
  EXPECT_TRUE(all(*bad, "alpha").empty());
  // A bucket array of one element is no index at all.
  Bytes b = bytes_;
  SectionEntry buckets = entry_of(b, section::kKeyBuckets);
  buckets.length = buckets.uncompressed_size = 4;
  set_entry(b, section::kKeyBuckets, buckets);
  reseal(b);
  EXPECT_TRUE(all(*must_parse(b), "alpha").empty());
}

TEST_F(SnapshotAccessors, Properties) {
  const SnapshotReader& r = *reader_;
  const SnapshotProps want0 = {{2, PropertyValue::integer(-42)}, {7, PropertyValue::string("seven")}};
  EXPECT_EQ(r.node_props(0), want0);
  const SnapshotProps want1 = {{1, PropertyValue::vector({1.5f, -2.0f, 3.25f})},
                               {4, PropertyValue::floating(0.5)},
                               {6, PropertyValue::boolean(true)},
                               {8, PropertyValue::null()}};
  EXPECT_EQ(r.node_props(1), want1);
  EXPECT_EQ(r.node_props(2), SnapshotProps{});  // present and empty
  EXPECT_FALSE(r.node_props(3));
  EXPECT_EQ(r.node_prop(0, 7), PropertyValue::string("seven"));
  EXPECT_FALSE(r.node_prop(0, 3));
  EXPECT_EQ(r.edge_props(3), (SnapshotProps{{3, PropertyValue::string("L1")}}));
  EXPECT_EQ(r.edge_props(0), SnapshotProps{});
  EXPECT_FALSE(r.edge_props(4));
  EXPECT_FALSE(r.edge_props(UINT64_MAX));
  EXPECT_FALSE(r.edge_props((uint64_t{1} << 62) + 1));

  // Flag 0x02 clear: absent, not empty.
  auto no_flag = with_byte(12, static_cast<uint8_t>(bytes_[12] & ~snapshot_flag::kProperties));
  EXPECT_FALSE(no_flag->node_props(2));
  EXPECT_FALSE(no_flag->edge_props(3));
  // A record with tag 9 is left out; the others stay.
  const uint64_t values = offset_of(section::kNodePropValues);
  auto tag9 = with_byte(values + 16 * 0, 9);
  EXPECT_EQ(tag9->node_props(0), (SnapshotProps{{7, PropertyValue::string("seven")}}));
  // Two records of one key: the later wins.
  auto dup = with_u32(section::kNodePropKeys, 1, 2);
  EXPECT_EQ(dup->node_props(0), (SnapshotProps{{2, PropertyValue::string("seven")}}));
  EXPECT_EQ(dup->node_prop(0, 2), PropertyValue::string("seven"));
  // A string id past the table is left out.
  auto far = with_u32(section::kNodePropValues, 4 * 1 + 2, 1000);
  EXPECT_EQ(far->node_props(0), (SnapshotProps{{2, PropertyValue::integer(-42)}}));
  // A vector range that is not a whole number of floats.
  auto ragged = with_u32(section::kVectorOffsets, 2, 11);
  EXPECT_FALSE(ragged->node_prop(1, 1));
  EXPECT_EQ(ragged->node_prop(1, 4), PropertyValue::floating(0.5));
  // A vector index far past the offsets.
  auto wild = with_u32(section::kNodePropValues, 4 * 2 + 2, 0xFFFFFFFF);
  EXPECT_FALSE(wild->node_prop(1, 1));
}

TEST_F(SnapshotAccessors, LabelsAndEdges) {
  const SnapshotReader& r = *reader_;
  EXPECT_EQ(r.node_labels(0), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(r.node_labels(1), std::vector<uint32_t>{});
  EXPECT_FALSE(r.node_labels(3));
  auto backwards = with_u32(section::kLabelOffsets, 2, 0);  // phys 1: start 2 > end 0
  EXPECT_EQ(backwards->node_labels(1), std::vector<uint32_t>{});

  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto it = r.out_edges(0);
  while (auto e = it.next()) out.emplace_back(e->dst, e->etype);
  EXPECT_EQ(out, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}, {1, 2}}));
  EXPECT_FALSE(r.out_edges(1).next());
  EXPECT_FALSE(r.out_edges(77).next());
  auto in = r.in_edges(1);
  auto first = in.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->src, 0u);
  EXPECT_EQ(first->edge, 0u);
  EXPECT_EQ(in.next()->edge, 2u);
  EXPECT_FALSE(in.next());

  EXPECT_EQ(r.find_edge(0, 1, 2), 1u);
  EXPECT_EQ(r.find_edge(0, 2, 1), 2u);
  EXPECT_FALSE(r.find_edge(0, 2, 2));  // differs only in the destination
  EXPECT_FALSE(r.find_edge(1, 1, 1));
  EXPECT_FALSE(r.find_edge(9, 1, 1));
  // Without section 3 there are no out-edges to walk (the edge count is then
  // refused, unless cut down to the section as salvage does).
  Bytes b = bytes_;
  set_entry(b, section::kOutDsts, SectionEntry{});
  reseal(b);
  EXPECT_FALSE(parse_bytes(b));
  SnapshotParseOptions clamp;
  clamp.clamp_counts = true;
  auto no_dsts = *parse_bytes(b, clamp);
  EXPECT_EQ(no_dsts->edge_count(), 0u);
  EXPECT_FALSE(no_dsts->out_edges(0).next());
  EXPECT_FALSE(no_dsts->find_edge(0, 1, 2));
  // An edge range running past the arrays stays inside them.
  auto runaway = with_u32(section::kOutOffsets, 3, 0xFFFFFFF0);
  EXPECT_FALSE(runaway->find_edge(2, 4, 0));
  auto walk = runaway->out_edges(2);
  EXPECT_TRUE(walk.next());
  EXPECT_FALSE(walk.next());
}

TEST(SnapshotAccessorsUnsigned, FindEdgeComparesTypesUnsigned) {
  SnapshotInput in;
  for (uint64_t id : {1, 2, 3}) {
    SnapshotNodeInput n;
    n.id = id;
    in.nodes.push_back(std::move(n));
  }
  for (uint32_t t : {0x80000000u, 5u, 0xFFFFFFFFu}) {
    in.edges.push_back(SnapshotEdgeInput{{}, 1, 2, t});
    in.edges.push_back(SnapshotEdgeInput{{}, 1, 3, t});
  }
  auto r = must_parse(write_snapshot(std::move(in)).value());
  EXPECT_EQ(r->find_edge(0, 5, 1), 0u);
  EXPECT_EQ(r->find_edge(0, 0x80000000u, 1), 2u);
  EXPECT_EQ(r->find_edge(0, 0x80000000u, 2), 3u);
  EXPECT_EQ(r->find_edge(0, 0xFFFFFFFFu, 2), 5u);
}

// The slot check of a large snapshot is split over threads: a damaged id
// map entry is found wherever it lies, at either side of where any split of
// the slots into two to eight runs falls, as well as at the ends.
TEST(SnapshotAccessorsSlots, ADamagedSlotIsFoundOnEitherSideOfEverySplit) {
  constexpr uint64_t kNodes = (uint64_t{1} << 19) + 3;
  SnapshotInput in;
  in.nodes.resize(kNodes);
  for (uint64_t p = 0; p < kNodes; ++p) in.nodes[p].id = 2 * p + 1;  // slot p holds node 2p + 1
  const Bytes bytes = write_snapshot(std::move(in)).value();
  const SectionEntry map = entry_of(bytes, section::kNodeIdMap);
  ASSERT_EQ(map.compression, 0u);
  EXPECT_TRUE(must_parse(bytes)->node_slots_sound());
  std::set<uint64_t> slots = {0, kNodes - 1};
  for (uint64_t parts = 2; parts <= 8; ++parts) {
    for (uint64_t t = 1; t < parts; ++t) {
      slots.insert(kNodes * t / parts - 1);
      slots.insert(kNodes * t / parts);
    }
  }
  for (const uint64_t slot : slots) {
    SCOPED_TRACE(slot);
    Bytes damaged = bytes;
    // The map no longer names the slot of node 2 slot + 1.
    store_le<int32_t>(damaged.data() + map.offset + 4 * (2 * slot + 1), -1);
    reseal(damaged);
    const auto r = must_parse(damaged);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->node_slots_sound());
    EXPECT_FALSE(r->slot_holds_node(static_cast<uint32_t>(slot), 2 * slot + 1));
    EXPECT_TRUE(r->slot_holds_node(static_cast<uint32_t>(slot == 0 ? 1 : slot - 1), slot == 0 ? 3 : 2 * slot - 1));
  }
}

}  // namespace
}  // namespace morvid
