// Writes the crafted files of tests/core/data/ (header pages and snapshots,
// valid ones and deliberately damaged ones). They seed the fuzz targets and
// are replayed by the core tests. Run through `fuzz/run.sh corpus`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/header.h"
#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"
#include "util/checksum.h"

using namespace morvid;

namespace {

std::filesystem::path g_root;

void save(const std::string& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(g_root / dir);
  std::ofstream(g_root / dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

SectionEntry entry(const Bytes& s, uint32_t id) { return load_section_entry(s.data() + 88 + 24 * id); }
void set_entry(Bytes& s, uint32_t id, SectionEntry e) { store_section_entry(s.data() + 88 + 24 * id, e); }

void reseal(Bytes& s, uint32_t entries = 29) {
  uint64_t end = 88 + 24 * entries;
  for (uint32_t id = 0; id < entries; ++id) {
    const SectionEntry e = entry(s, id);
    if (e.length) end = std::max(end, e.offset + e.length);
  }
  const uint64_t trailer = align_up(end, 64);
  if (s.size() < trailer + 4) s.resize(trailer + 4, 0);
  store_le<uint32_t>(s.data() + trailer, crc32(s.data(), trailer));
}

void reseal_header(Bytes& p) {
  store_le<uint32_t>(p.data() + 176, crc32(p.data(), 176));
  store_le<uint32_t>(p.data() + p.size() - 4, crc32(p.data(), p.size() - 4));
}

SnapshotInput sample(std::optional<CompressionOptions> compression) {
  SnapshotInput in;
  for (uint64_t id : {2, 5, 9, 14}) {
    SnapshotNodeInput n;
    n.id = id;
    if (id != 5) n.key = id == 9 ? "" : "key" + std::to_string(id);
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

}  // namespace

int main(int argc, char** argv) {
  g_root = argc > 1 ? argv[1] : "tests/core/data";

  // Header pages.
  const Bytes fresh = serialize_header(new_header(4096, 4 << 20)).value();
  save("header", "fresh.page", fresh);
  save("header", "page_8192.page", serialize_header(new_header(8192, 1 << 20)).value());
  Bytes b = fresh;
  b[3] = 'X';
  save("header", "bad_magic.page", b);
  b = fresh;
  b[100] ^= 1;
  save("header", "bad_crc.page", b);
  save("header", "short.page", Bytes(fresh.begin(), fresh.begin() + 200));
  b = fresh;
  store_le<uint32_t>(b.data() + 16, 5000);
  reseal_header(b);
  save("header", "page_size_5000.page", b);
  b = fresh;
  store_le<uint64_t>(b.data() + 48, uint64_t{1} << 62);
  store_le<uint64_t>(b.data() + 56, UINT64_MAX);
  reseal_header(b);
  save("header", "snapshot_range_wraps.page", b);

  // Snapshots.
  save("snapshot", "empty.snap", write_snapshot(SnapshotInput{}).value());
  const Bytes plain = write_snapshot(sample(std::nullopt)).value();
  save("snapshot", "sample.snap", plain);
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
  b.resize(b.size() - 1);
  save("snapshot", "truncated.snap", b);
  b = plain;
  store_le<uint32_t>(b.data() + 4, 2);
  reseal(b, 25);
  save("snapshot", "version2.snap", b);
  // Damage behind a valid checksum: only the accessors' own checks stand between it and a crash.
  b = plain;
  SectionEntry buckets = entry(b, 16);
  buckets.length = buckets.uncompressed_size = 4;
  set_entry(b, 16, buckets);
  reseal(b);
  save("snapshot", "no_key_buckets.snap", b);
  b = plain;
  for (uint32_t id : {2u, 5u, 9u, 17u, 20u, 23u}) {
    const SectionEntry e = entry(b, id);
    for (uint64_t i = 0; i < e.length / 4; ++i) store_le<uint32_t>(b.data() + e.offset + 4 * i, 0xFFFFFFF0u - i);
  }
  reseal(b);
  save("snapshot", "runaway_offsets.snap", b);
  b = plain;
  store_le<uint64_t>(b.data() + 80, UINT64_MAX - 1);  // string count
  store_le<uint64_t>(b.data() + 48, UINT64_MAX);      // max node id
  store_le<uint64_t>(b.data() + 32, UINT64_MAX);      // node count
  reseal(b);
  save("snapshot", "huge_counts.snap", b);
  b = plain;
  const SectionEntry vo = entry(b, 25);
  store_le<uint64_t>(b.data() + vo.offset + 8, UINT64_MAX - 3);
  const SectionEntry values = entry(b, 19);
  for (uint64_t r = 0; r < values.length / 16; ++r) {
    store_le<uint64_t>(b.data() + values.offset + 16 * r + 8, UINT64_MAX - r);
  }
  reseal(b);
  save("snapshot", "wild_value_payloads.snap", b);
  b = write_snapshot(sample(CompressionOptions{true, CompressionType::Zstd, 0, 3})).value();
  for (uint32_t id = 0; id < 29; ++id) {
    SectionEntry e = entry(b, id);
    if (e.compression != 0) {
      e.uncompressed_size = 0xFFFFFFFF;
      set_entry(b, id, e);
    }
  }
  reseal(b);
  save("snapshot", "claims_4gib_sections.snap", b);
  std::printf("corpus written to %s\n", g_root.c_str());
  return 0;
}
