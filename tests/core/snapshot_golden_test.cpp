// The snapshot writer's bytes are part of the file format that other copies
// of this program read and that unchanged sections are reused from: a change
// to how the writer is built must not change a single byte it writes. Each
// case builds a graph deterministically, writes its snapshot (in memory or
// through checkpoints of a database) and compares the hash of the bytes,
// with the creation time zeroed and the trailer left out (it covers the
// time), to the hash this writer has always produced.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/snapshot/format.h"
#include "single_file_test_support.h"
#include "snapshot_test_support.h"
#include "util/checksum.h"

namespace morvid {
namespace {

// A small deterministic generator (the same sequence on every machine).
struct Lcg {
  uint64_t state;
  uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// The snapshot's length, trailer included, from its section table.
uint64_t snapshot_length(const uint8_t* s) {
  uint64_t end = kSnapshotHeaderBytes + kSectionEntryBytes * kSectionCount;
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    const SectionEntry e = load_section_entry(s + kSnapshotHeaderBytes + kSectionEntryBytes * id);
    if (e.length) end = std::max(end, e.offset + e.length);
  }
  return align_up(end, kSectionAlign) + 4;
}

// The hash of a snapshot's bytes before its trailer, its clock zeroed.
uint64_t stable_hash(const uint8_t* s) {
  const uint64_t length = snapshot_length(s);
  Bytes copy(s, s + length - 4);
  store_le<uint64_t>(copy.data() + 24, 0);  // created_at_ns
  return xxh64(copy.data(), copy.size());
}

// How a generated graph looks.
struct Shape {
  const char* name;
  uint64_t nodes;
  uint64_t id_step;        // ids are first_id + i * id_step, some left out
  uint64_t edges;
  uint32_t edge_types;     // distinct edge types used
  uint32_t first_etype;    // the lowest edge type id
  bool hub;                // most edges point at one node
  std::optional<CompressionType> compression;
  bool edge_props = true;  // about one edge in eight has a property
};

std::string string_value(Lcg& rng) {
  static const char* const kWords[] = {"", "alpha", "beta", "gamma", "delta", "a rather longer string value",
                                       "ümlaut", "x"};
  return kWords[rng.below(8)];
}

PropertyValue any_value(Lcg& rng) {
  switch (rng.below(6)) {
    case 0: return PropertyValue::null();
    case 1: return PropertyValue::boolean(rng.below(2) == 1);
    case 2: return PropertyValue::integer(static_cast<int64_t>(rng.next()) - (int64_t{1} << 30));
    case 3: return PropertyValue::floating(static_cast<double>(rng.next()) / 7.0);
    case 4: return PropertyValue::string(string_value(rng));
    default: {
      std::vector<float> v(1 + rng.below(4));
      for (float& f : v) f = static_cast<float>(rng.below(1000)) / 8.0f;
      return PropertyValue::vector(std::move(v));
    }
  }
}

SnapshotInput generated_input(const Shape& shape) {
  Lcg rng{0x5eed + shape.nodes + shape.edges + shape.edge_types};
  SnapshotInput in;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < shape.nodes; ++i) {
    if (shape.id_step > 1 && rng.below(10) == 0) continue;  // an id left out, as a deleted node leaves it
    const uint64_t id = 1 + i * shape.id_step;
    ids.push_back(id);
    SnapshotNodeInput n;
    n.id = id;
    if (rng.below(3) != 0) n.key = "key-" + std::to_string(rng.below(shape.nodes * 2)) + "-" + std::to_string(id);
    for (uint64_t l = rng.below(4); l > 0; --l) n.labels.push_back(1 + static_cast<uint32_t>(rng.below(5)));
    for (uint64_t p = rng.below(5); p > 0; --p) n.props.emplace_back(1 + static_cast<uint32_t>(rng.below(9)), any_value(rng));
    in.nodes.push_back(std::move(n));
  }
  for (uint64_t e = 0; e < shape.edges && !ids.empty(); ++e) {
    SnapshotEdgeInput edge;
    edge.src = ids[rng.below(ids.size())];
    edge.dst = shape.hub && rng.below(4) != 0 ? ids[0] : ids[rng.below(ids.size())];
    edge.etype = shape.first_etype + static_cast<uint32_t>(rng.below(shape.edge_types));
    if (shape.edge_props && rng.below(8) == 0) edge.props.emplace_back(1 + static_cast<uint32_t>(rng.below(9)), any_value(rng));
    in.edges.push_back(std::move(edge));
  }
  in.label_names = {{1, "Person"}, {2, "Place"}, {3, "Thing"}, {5, "Other"}};
  in.etype_names = {{1, "KNOWS"}, {2, "NEAR"}, {7, "OWNS"}};
  for (uint32_t k = 1; k <= 9; ++k) in.propkey_names[k] = "p" + std::to_string(k);
  in.generation = 4;
  if (shape.compression) in.compression = CompressionOptions{true, *shape.compression, 64, 3};
  return in;
}

class SnapshotGolden : public testing::TestWithParam<std::pair<Shape, uint64_t>> {};

TEST_P(SnapshotGolden, WrittenBytesKeepTheirHash) {
  const auto& [shape, want] = GetParam();
  const Bytes bytes = write_snapshot(generated_input(shape)).value();
  ASSERT_EQ(snapshot_length(bytes.data()), bytes.size());
  EXPECT_EQ(stable_hash(bytes.data()), want) << std::hex << "0x" << stable_hash(bytes.data());
}

// Sparse ids with few edge types take the bucket placement of in-edges; a
// hub holding most in-edges, the passes by type (up to four types) or the
// copy by type (up to sixteen); type ids past 65536, the sort per group; a
// large graph, the bucket placement on several threads. Without a property
// on any edge, the edge property offsets are all zeros, whichever way they
// are held.
INSTANTIATE_TEST_SUITE_P(
    Graphs, SnapshotGolden,
    testing::Values(
        std::pair{Shape{"sparse_plain", 400, 3, 1500, 3, 1, false, std::nullopt}, 0x00ee8775f66c5b3dULL},
        std::pair{Shape{"sparse_zstd", 400, 3, 1500, 3, 1, false, CompressionType::Zstd}, 0x8d2bf8c5c6524aa4ULL},
        std::pair{Shape{"dense_gzip", 300, 1, 900, 12, 1, false, CompressionType::Gzip}, 0x9ff34b84bb8ebd06ULL},
        std::pair{Shape{"hub_deflate", 200, 1, 800, 3, 1, true, CompressionType::Deflate}, 0x6bb21bd1d6193f8eULL},
        std::pair{Shape{"wide_type_ids", 150, 2, 600, 20, 70000, false, std::nullopt}, 0xa5ebd467b4ff136aULL},
        std::pair{Shape{"large_hub", 50000, 1, 200000, 3, 1, true, std::nullopt}, 0x4adfa8fbb54f4bb3ULL},
        std::pair{Shape{"large_hub_nine_types", 50000, 1, 200000, 9, 1, true, std::nullopt}, 0x5b44b011cf404163ULL},
        std::pair{Shape{"large_zstd", 120000, 1, 600000, 4, 1, false, CompressionType::Zstd}, 0x88c985946de319dbULL},
        std::pair{Shape{"no_edge_props_plain", 50000, 1, 300000, 3, 1, false, std::nullopt, false}, 0xd3161b8aeb49700fULL},
        std::pair{Shape{"no_edge_props_zstd", 120000, 1, 600000, 3, 1, false, CompressionType::Zstd, false}, 0x8c598dbd8c63b173ULL},
        std::pair{Shape{"no_edge_props_gzip", 400, 1, 1500, 3, 1, false, CompressionType::Gzip, false}, 0x3483b761f7ae12a9ULL},
        std::pair{Shape{"no_edge_props_deflate", 120000, 1, 600000, 3, 1, false, CompressionType::Deflate, false}, 0xf97623dfc03530c7ULL}),
    [](const auto& p) { return std::string(p.param.first.name); });

// Checkpoints of a database: the first from the log alone, the next over a
// stored snapshot whose untouched rows are copied, with deleted nodes, new
// ones, edges added in batches and one by one, vectors and names.
class CheckpointGolden : public SingleFileTest {
 protected:
  uint64_t snapshot_hash() {
    const Bytes file = file_bytes(path("db.morvid"));
    const auto header = parse_header(ByteSpan(file).subspan(0, 4096)).value();
    return stable_hash(file.data() + header.snapshot_start_page * 4096);
  }
};

TEST_F(CheckpointGolden, CheckpointedBytesKeepTheirHash) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 8 << 20;
  auto db = open_db(o);
  Lcg rng{77};
  const uint32_t person = *db->label_get_or_create("Person");
  const uint32_t place = *db->label_get_or_create("Place");
  const uint32_t knows = *db->etype_get_or_create("KNOWS");
  const uint32_t near = *db->etype_get_or_create("NEAR");
  std::vector<uint32_t> keys;
  for (const char* k : {"name", "age", "score", "flag", "nothing", "embedding"}) keys.push_back(*db->propkey_get_or_create(k));
  std::vector<uint64_t> ids;
  const auto write_round = [&](uint64_t nodes, uint64_t edges) {
    ASSERT_TRUE(db->begin_tx(false, false));
    for (uint64_t i = 0; i < nodes; ++i) {
      const bool keyed = rng.below(2) == 0;
      const std::string key = "n" + std::to_string(ids.size());
      const uint64_t id = keyed ? *db->tx_create_node(key) : *db->tx_create_node(std::nullopt);
      ids.push_back(id);
      if (rng.below(2)) {
        ASSERT_TRUE(db->tx_add_node_label(id, person));
      }
      if (rng.below(3) == 0) {
        ASSERT_TRUE(db->tx_add_node_label(id, place));
      }
      ASSERT_TRUE(db->tx_set_node_prop(id, keys[0], PropertyValue::string(string_value(rng))));
      if (rng.below(2)) {
        ASSERT_TRUE(db->tx_set_node_prop(id, keys[1], PropertyValue::integer(rng.below(90))));
      }
      if (rng.below(2)) {
        ASSERT_TRUE(db->tx_set_node_prop(id, keys[2], PropertyValue::floating(rng.below(100) / 3.0)));
      }
      if (rng.below(4) == 0) {
        ASSERT_TRUE(db->tx_set_node_prop(id, keys[3], PropertyValue::boolean(true)));
      }
      if (rng.below(5) == 0) {
        ASSERT_TRUE(db->tx_set_node_prop(id, keys[4], PropertyValue::null()));
      }
      if (rng.below(6) == 0) {
        const float v[3] = {float(rng.below(9)), float(rng.below(9)), 0.5f};
        ASSERT_TRUE(db->tx_set_node_vector(id, keys[5], v));
      }
    }
    std::vector<EdgeKey> batch;
    for (uint64_t e = 0; e < edges; ++e) {
      const uint64_t src = ids[rng.below(ids.size())], dst = ids[rng.below(ids.size())];
      if (!db->tx_node_exists(src) || !db->tx_node_exists(dst)) continue;
      if (rng.below(3) == 0) {
        ASSERT_TRUE(db->tx_add_edge(src, near, dst));
        ASSERT_TRUE(db->tx_set_edge_prop(src, near, dst, keys[1], PropertyValue::integer(int64_t(e))));
      } else {
        batch.push_back(EdgeKey{src, knows, dst});
      }
    }
    ASSERT_TRUE(db->tx_add_edges_batch(batch));
    ASSERT_TRUE(db->commit_tx());
  };
  write_round(500, 2000);
  ASSERT_TRUE(db->checkpoint());
  const uint64_t first = snapshot_hash();

  ASSERT_TRUE(db->begin_tx(false, false));
  for (uint64_t i = 0; i < ids.size(); i += 7) ASSERT_TRUE(db->tx_delete_node(ids[i]));
  ASSERT_TRUE(db->commit_tx());
  write_round(300, 1500);
  ASSERT_TRUE(db->checkpoint());
  const uint64_t second = snapshot_hash();
  close_db(std::move(db));

  EXPECT_EQ(first, 0xc665bfd1bfc89912ULL) << std::hex << "0x" << first;
  EXPECT_EQ(second, 0xb6c4aae96f86fd6dULL) << std::hex << "0x" << second;
}

}  // namespace
}  // namespace morvid
