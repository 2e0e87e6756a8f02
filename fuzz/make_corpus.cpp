// Writes the crafted files of tests/core/data/ (header pages and snapshots,
// valid ones and deliberately damaged ones), which seed the header and
// snapshot fuzz targets and are replayed by the core tests, and the seeds of
// the other targets in fuzz/seeds/<target>/ (well-formed inputs of each
// decoder). Run through `fuzz/run.sh corpus`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/compression.h"
#include "core/header.h"
#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"
#include "core/vectors/store_codec.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "util/checksum.h"
#include "vector/ivf/format.h"
#include "vector/ivf/index.h"
#include "vector/ivf_pq/format.h"
#include "vector/ivf_pq/index.h"

using namespace morvid;

namespace {

// Folder that receives the header pages and snapshots; main sets it from the first argument before
// anything is saved.
std::filesystem::path g_root;
// Root of the per-target seed folders; main sets it from the second argument before write_seeds
// runs.
std::filesystem::path g_seeds;

// Creates the folder first, so a fresh tree needs no setup. The stream opens in plain output mode,
// which truncates, so a rerun replaces each file instead of appending.
void save_in(const std::filesystem::path& root, const std::string& dir, const std::string& name, ByteSpan b) {
  std::filesystem::create_directories(root / dir);
  std::ofstream(root / dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
void save(const std::string& dir, const std::string& name, const Bytes& b) { save_in(g_root, dir, name, b); }
void save_seed(const std::string& target, const std::string& name, ByteSpan b) { save_in(g_seeds, target, name, b); }

// The section table starts at byte 88 of a snapshot, one 24-byte entry per id; for example, id 16
// sits at 88 + 24 * 16 = 472.
SectionEntry entry(const Bytes& s, uint32_t id) { return load_section_entry(s.data() + 88 + 24 * id); }
void set_entry(Bytes& s, uint32_t id, SectionEntry e) { store_section_entry(s.data() + 88 + 24 * id, e); }

// Recomputes a snapshot's trailing checksum after an edit. The trailer goes after the table or the
// furthest-reaching non-empty section, rounded up to 64. For example, with 29 entries the table
// ends at 784; if a section ends at 1000, the CRC of bytes 0 to 1023 is stored at 1024. Only the
// first `entries` entries are looked at.
void reseal(Bytes& s, uint32_t entries = 29) {
  uint64_t end = 88 + 24 * entries;
  for (uint32_t id = 0; id < entries; ++id) {
    const SectionEntry e = entry(s, id);
    if (e.length) end = std::max(end, e.offset + e.length);
  }
  const uint64_t trailer = align_up(end, 64);
  // Zero-fills a file that is too short, so the store below stays inside the buffer; a longer file
  // is never shrunk.
  if (s.size() < trailer + 4) s.resize(trailer + 4, 0);
  store_le<uint32_t>(s.data() + trailer, crc32(s.data(), trailer));
}

// Stores the checksum at 176 over bytes 0 to 175 first, then the page checksum over everything but
// the last four bytes, so the page checksum also covers the freshly written one.
void reseal_header(Bytes& p) {
  store_le<uint32_t>(p.data() + 176, crc32(p.data(), 176));
  store_le<uint32_t>(p.data() + p.size() - 4, crc32(p.data(), p.size() - 4));
}

// Four nodes carrying every property kind, plus edges and the three name tables; with nullopt the
// sections are written uncompressed, and with options each seed differs only in its codec.
SnapshotInput sample(std::optional<CompressionOptions> compression) {
  SnapshotInput in;
  for (uint64_t id : {2, 5, 9, 14}) {
    SnapshotNodeInput n;
    n.id = id;
    // Node 5 gets no key and node 9 an empty one, so the writer sees both cases beside ordinary
    // keys.
    if (id != 5) n.key = id == 9 ? "" : "key" + std::to_string(id);
    // For node 9 this gives 9 % 3 + 1 = 1, so its label list is {1, 1}, a repeated label; the
    // others get {3, 1}.
    n.labels = {static_cast<uint32_t>(id % 3 + 1), 1};
    n.props = {{1, PropertyValue::integer(static_cast<int64_t>(id))},
               {2, PropertyValue::string("value" + std::to_string(id % 2))},
               {3, PropertyValue::vector({1.0f, static_cast<float>(id)})},
               {4, PropertyValue::floating(0.25)},
               {5, PropertyValue::boolean(id % 2 == 0)},
               {6, PropertyValue::null()}};
    in.nodes.push_back(std::move(n));
  }
  in.edges = {SnapshotEdgeInput{{{2, PropertyValue::string("e")}}, 2, 5, 1}, SnapshotEdgeInput{{}, 2, 9, 2},
              SnapshotEdgeInput{{}, 9, 2, 1}, SnapshotEdgeInput{{{3, PropertyValue::vector({0.5f})}}, 14, 14, 3}};
  in.label_names = {{1, "Person"}, {3, "City"}};
  in.etype_names = {{1, "knows"}, {2, "likes"}, {3, "self"}};
  in.propkey_names = {{1, "n"}, {2, "s"}, {3, "v"}, {4, "f"}, {5, "b"}, {6, "z"}};
  in.generation = 1;
  in.compression = compression;
  return in;
}

// Fixed seed 3, so every run trains the indexes on the same rows and writes identical seeds; the
// result is n rows of dims floats laid end to end.
std::vector<float> training_rows(size_t n, size_t dims) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dims);
  for (float& v : out) v = normal(rng);
  return out;
}

// Well-formed inputs of the decoders the other targets drive.
void write_seeds() {
  // codec: the codec's byte, the declared size, the stored section.
  Bytes text;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "node " + std::to_string(i) + " knows node " + std::to_string(i * 7 % 40) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  const char* codec_names[] = {"none", "zstd", "gzip", "deflate"};
  // The type byte t runs 0 to 3 in step with codec_names; type 0 stores the text as is.
  for (uint32_t t = 0; t <= 3; ++t) {
    Bytes stored = text;
    if (t != 0) {
      // If compression fails, the seed keeps the plain text under that codec's byte.
      auto c = compress_section(CompressionOptions{true, static_cast<CompressionType>(t), 0, 3}, 1, text);
      if (c) stored = c->bytes;
    }
    // Byte 0 is the type and bytes 1 to 4 the little-endian declared size, which is the
    // uncompressed length; the codec target reads its first five bytes the same way.
    Bytes seed(5);
    seed[0] = static_cast<uint8_t>(t);
    store_le<uint32_t>(seed.data() + 1, static_cast<uint32_t>(text.size()));
    seed.insert(seed.end(), stored.begin(), stored.end());
    save_seed("codec", std::string(codec_names[t]) + ".bin", seed);
  }

  // wal_payload: the layout's byte, then a payload of that layout.
  const EdgeKey edge{1, 2, 3};
  const std::vector<PropEntry> props = {{4, PropertyValue::integer(-5)}, {6, PropertyValue::string("six")}};
  const std::vector<float> values = {0.5f, -1.0f, 2.0f};
  // A payload's index becomes the seed's layout byte, so the order of the appends below fixes each
  // seed's layout number.
  std::vector<Bytes> payloads(14);
  append_create_node_payload(payloads[0], 9, std::string("k"));
  append_create_nodes_batch_payload(payloads[1], std::vector<NewNode>{{1, std::nullopt}, {2, std::string("b")}});
  append_node_payload(payloads[2], 11);
  append_edge_payload(payloads[3], edge);
  append_edge_props_payload(payloads[4], edge, props);
  append_add_edges_batch_payload(payloads[5], std::vector<EdgeKey>{edge, {4, 5, 6}});
  append_add_edges_props_batch_payload(payloads[6], std::vector<EdgeWithProps>{{edge, props}, {{7, 8, 9}, {}}});
  append_define_name_payload(payloads[7], 3, "name");
  append_node_label_payload(payloads[8], 12, 2);
  append_node_key_payload(payloads[9], 13, 4);
  append_set_node_prop_payload(payloads[10], 14, 4, PropertyValue::floating(1.5));
  append_edge_key_payload(payloads[11], edge, 4);
  append_set_edge_prop_payload(payloads[12], edge, 4, PropertyValue::string("v"));
  append_set_node_vector_payload(payloads[13], 15, 4, values);
  for (size_t layout = 0; layout < payloads.size(); ++layout) {
    Bytes seed = {static_cast<uint8_t>(layout)};
    seed.insert(seed.end(), payloads[layout].begin(), payloads[layout].end());
    save_seed("wal_payload", "layout_" + std::to_string(layout) + ".bin", seed);
  }

  // wal_record: a committed transaction's frames.
  Bytes log;
  (void)append_wal_frame(log, WalRecordType::Begin, 3, {});
  (void)append_wal_frame(log, WalRecordType::CreateNode, 3, payloads[0]);
  (void)append_wal_frame(log, WalRecordType::SetNodeProp, 3, payloads[10]);
  (void)append_wal_frame(log, WalRecordType::AddEdge, 3, payloads[3]);
  (void)append_wal_frame(log, WalRecordType::Commit, 3, {});
  // The frames stay in append order, from Begin to Commit, and none of the appends' results are
  // checked.
  save_seed("wal_record", "transaction.log", log);

  // vector_store: a store with a deleted row over two row groups.
  VectorStoreConfig config;
  // With row groups of 2 and fragments of 3, the five rows span several row groups, and deleting
  // node 2 leaves a gap that serialization has to carry.
  config.dimensions = 2;
  config.row_group_size = 2;
  config.fragment_target_size = 3;
  VectorManifest store = VectorManifest::create(config);
  for (uint64_t n = 1; n <= 5; ++n) {
    const float v[2] = {static_cast<float>(n), 1.0f};
    (void)store.insert(n, v);
  }
  store.delete_node(2);
  Bytes store_bytes;
  // The seed is written only when serialization succeeds.
  if (serialize_vector_store(store, store_bytes)) save_seed("vector_store", "five_rows.bin", store_bytes);

  // ivf and ivf_pq: small trained indexes holding 30 vectors.
  const std::vector<float> rows = training_rows(30, 4);
  // A seed is written only if creation, training and serialization all succeed. The first argument
  // of insert cycles 0, 1, 2, so each of those values repeats across the 30 rows.
  if (auto ivf = IvfIndexState::create(4, 3, 2, DistanceMetric::Euclidean);
      ivf && ivf->add_training_vectors(rows, 30) && ivf->train()) {
    for (size_t i = 0; i < 30; ++i) (void)ivf->insert(i % 3, std::span<const float>(rows).subspan(i * 4, 4));
    if (auto bytes = serialize_ivf_index(*ivf)) save_seed("ivf", "trained.bin", *bytes);
  }
  IvfPqSettings pq;
  pq.dimensions = 4;
  pq.n_clusters = 3;
  pq.num_subspaces = 2;
  pq.num_centroids = 8;
  pq.max_iterations = 3;
  // Same rows as the IVF seed; here the first argument of insert cycles through 0 to 6.
  if (auto ivf_pq = IvfPqIndexState::create(pq); ivf_pq && ivf_pq->add_training_vectors(rows, 30) && ivf_pq->train()) {
    for (size_t i = 0; i < 30; ++i) (void)ivf_pq->insert(i % 7, std::span<const float>(rows).subspan(i * 4, 4));
    if (auto bytes = serialize_ivf_pq_index(*ivf_pq)) save_seed("ivf_pq", "trained.bin", *bytes);
  }

  // manifest: a store of three vectors, one deleted.
  const std::string manifest =
      R"({"config":{"dimensions":2,"metric":"Euclidean","row_group_size":2,"fragment_target_size":4,)"
      R"("normalize_on_insert":false},"fragments":[{"id":0,"state":"Active","row_groups":[{"id":0,"count":2,)"
      R"("data":[1,2,3,4]},{"id":1,"count":1,"data":[5,6]}],"total_vectors":3,"deletion_bitmap":[2],)"
      R"("deleted_count":1}],"active_fragment_id":0,"total_vectors":3,"total_deleted":1,"next_vector_id":3,)"
      R"("node_to_vector":{"10":0,"12":2},"vector_to_node":{"0":10,"2":12},)"
      R"("vector_locations":{"0":{"fragment_id":0,"local_index":0},"1":{"fragment_id":0,"local_index":1},)"
      R"("2":{"fragment_id":0,"local_index":2}}})";
  // Saved as raw bytes; the manifest target reads its input as text.
  save_seed("manifest", "three_vectors.json",
            ByteSpan(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
}

// Seeds of the page-0 epoch fields: a byte of choices (bit 0: the
// position's checksum recomputed, bit 1: the epoch field's), then bytes 180
// to 215 of page 0.
void write_epoch_field_seeds() {
  // Builds 37 bytes: the choice byte, then page bytes 180 to 215. Input offsets 1, 9, 21 and 29
  // land on page bytes 180, 188, 200 and 208. The two checksum slots, at input 17 and 33 (page 196
  // and 212), stay zero, and the epoch-field target recomputes them when choice bits 0 and 1 are
  // set.
  const auto seed = [](const std::string& name, uint8_t choices, uint64_t position_epoch, uint64_t log_index,
                       uint64_t reached, uint32_t flags) {
    Bytes b(1 + 36, 0);
    b[0] = choices;
    store_le<uint64_t>(b.data() + 1, position_epoch);
    store_le<uint64_t>(b.data() + 9, log_index);
    store_le<uint64_t>(b.data() + 21, reached);
    store_le<uint32_t>(b.data() + 29, flags);
    save_seed("epoch_field", name, b);
  };
  // Choices 0 and all fields zero: no checksum is recomputed.
  seed("none.bin", 0, 0, 0, 0, 0);
  seed("position_and_epochs.bin", 3, 2, 50, 3, kEpochHistoryCut);
  seed("last_epoch.bin", 3, kMaxReplicationEpoch, 7, kMaxReplicationEpoch, 0);
  seed("past_the_last_epoch.bin", 3, uint64_t{1} << 32, 7, uint64_t{1} << 32, 0);
  seed("all_ones.bin", 3, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX);
  // Choices 0, so the extreme values sit behind the zero bytes left in the checksum slots.
  seed("checksums_left.bin", 0, UINT64_MAX, 1, UINT64_MAX, 1);
}

}  // namespace

// Usage: make_corpus [data folder] [seeds folder]
int main(int argc, char** argv) {
  // Both defaults are relative paths, so they resolve against the working directory.
  g_root = argc > 1 ? argv[1] : "tests/core/data";
  g_seeds = argc > 2 ? argv[2] : "fuzz/seeds";
  write_seeds();

  // Header pages.
  const Bytes fresh = serialize_header(new_header(4096, 4 << 20)).value();
  save("header", "fresh.page", fresh);
  save("header", "page_8192.page", serialize_header(new_header(8192, 1 << 20)).value());
  Bytes b = fresh;
  // Overwrites one byte at offset 3 and does not reseal, so the page fails before its fields are
  // read.
  b[3] = 'X';
  save("header", "bad_magic.page", b);
  b = fresh;
  // One flipped bit with no reseal, so only the checksum tells the page is damaged.
  b[100] ^= 1;
  save("header", "bad_crc.page", b);
  save("header", "short.page", Bytes(fresh.begin(), fresh.begin() + 200));
  b = fresh;
  store_le<uint32_t>(b.data() + 16, 5000);
  // Resealed, so both checksums pass and only the parser's value checks can reject the page.
  reseal_header(b);
  save("header", "page_size_5000.page", b);
  b = fresh;
  store_le<uint64_t>(b.data() + 48, uint64_t{1} << 62);
  store_le<uint64_t>(b.data() + 56, UINT64_MAX);
  reseal_header(b);
  save("header", "snapshot_range_wraps.page", b);
  write_epoch_field_seeds();

  // Snapshots.
  save("snapshot", "empty.snap", write_snapshot(SnapshotInput{}).value());
  // Each damaged copy below starts again from this plain snapshot, so exactly one kind of damage
  // is present in each file.
  const Bytes plain = write_snapshot(sample(std::nullopt)).value();
  save("snapshot", "sample.snap", plain);
  // Entry 0 is never used: the loop starts at type 1.
  const char* names[] = {"", "sample_zstd.snap", "sample_gzip.snap", "sample_deflate.snap"};
  for (uint32_t t = 1; t <= 3; ++t) {
    save("snapshot", names[t],
         write_snapshot(sample(CompressionOptions{true, static_cast<CompressionType>(t), 0, 3})).value());
  }
  SnapshotInput stores = sample(std::nullopt);
  stores.vector_stores.index = Bytes(24, 0);
  stores.vector_stores.index[0] = 1;
  stores.vector_stores.data = Bytes(108, 0);
  save("snapshot", "vector_stores.snap", write_snapshot(std::move(stores)).value());

  b = plain;
  // Dropping the last byte cuts into the trailer checksum.
  b.resize(b.size() - 1);
  save("snapshot", "truncated.snap", b);
  b = plain;
  store_le<uint32_t>(b.data() + 4, 2);
  // Resealed as if the table held 25 entries, so the trailer is placed after sections counted from
  // that shorter table.
  reseal(b, 25);
  save("snapshot", "version2.snap", b);
  // Damage behind a valid checksum: only the accessors' own checks stand between it and a crash.
  b = plain;
  // Section 16 is shrunk to 4 bytes, and its stored size with it, then resealed so the checksum
  // still passes.
  SectionEntry buckets = entry(b, 16);
  buckets.length = buckets.uncompressed_size = 4;
  set_entry(b, 16, buckets);
  reseal(b);
  save("snapshot", "no_key_buckets.snap", b);
  b = plain;
  for (uint32_t id : {2u, 5u, 9u, 17u, 20u, 23u}) {
    const SectionEntry e = entry(b, id);
    // Each whole 32-bit word counts down from 0xFFFFFFF0: the first three hold 0xFFFFFFF0,
    // 0xFFFFFFEF and 0xFFFFFFEE. Any leftover bytes of a section stay as they were.
    for (uint64_t i = 0; i < e.length / 4; ++i) store_le<uint32_t>(b.data() + e.offset + 4 * i, 0xFFFFFFF0u - i);
  }
  reseal(b);
  save("snapshot", "runaway_offsets.snap", b);
  b = plain;
  store_le<uint64_t>(b.data() + 80, UINT64_MAX - 1);  // string count
  store_le<uint64_t>(b.data() + 48, UINT64_MAX);      // max node id
  store_le<uint64_t>(b.data() + 32, UINT64_MAX);      // node count
  // Resealing lets these counts past the checksum and on to the readers.
  reseal(b);
  save("snapshot", "huge_counts.snap", b);
  b = plain;
  const SectionEntry vo = entry(b, 25);
  store_le<uint64_t>(b.data() + vo.offset + 8, UINT64_MAX - 3);
  const SectionEntry values = entry(b, 19);
  for (uint64_t r = 0; r < values.length / 16; ++r) {
    // Section 19 is read as 16-byte rows, and the second word of row r gets UINT64_MAX - r: row 0
    // holds UINT64_MAX, row 1 holds UINT64_MAX - 1.
    store_le<uint64_t>(b.data() + values.offset + 16 * r + 8, UINT64_MAX - r);
  }
  reseal(b);
  save("snapshot", "wild_value_payloads.snap", b);
  b = write_snapshot(sample(CompressionOptions{true, CompressionType::Zstd, 0, 3})).value();
  for (uint32_t id = 0; id < 29; ++id) {
    SectionEntry e = entry(b, id);
    if (e.compression != 0) {
      // Only sections stored compressed get the claim of 0xFFFFFFFF bytes; sections stored plainly
      // keep their true sizes.
      e.uncompressed_size = 0xFFFFFFFF;
      set_entry(b, id, e);
    }
  }
  reseal(b);
  save("snapshot", "claims_4gib_sections.snap", b);
  std::printf("corpus written to %s and %s\n", g_root.c_str(), g_seeds.c_str());
  return 0;
}
