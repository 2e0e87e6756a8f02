// Shared helpers of the snapshot tests: a small sample graph, parsing from
// bytes, and re-sealing a deliberately altered snapshot with a valid checksum.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "util/checksum.h"

namespace morvid {

inline Result<std::shared_ptr<SnapshotReader>> parse_bytes(const Bytes& bytes, SnapshotParseOptions options = {}) {
  auto owner = std::make_shared<Bytes>(bytes);
  return parse_snapshot_bytes(*owner, owner, 0, options);
}

inline std::shared_ptr<SnapshotReader> must_parse(const Bytes& bytes) {
  auto r = parse_bytes(bytes);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

inline SectionEntry entry_of(const Bytes& s, uint32_t id) {
  return load_section_entry(s.data() + kSnapshotHeaderBytes + kSectionEntryBytes * id);
}
inline void set_entry(Bytes& s, uint32_t id, const SectionEntry& e) {
  store_section_entry(s.data() + kSnapshotHeaderBytes + kSectionEntryBytes * id, e);
}

// Recomputes the trailer checksum of a 29-entry snapshot after a deliberate
// change, so that the parse reaches the checks behind it.
inline void reseal(Bytes& s) {
  uint64_t end = kSnapshotHeaderBytes + kSectionEntryBytes * kSectionCount;
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    const SectionEntry e = entry_of(s, id);
    if (e.length) end = std::max(end, e.offset + e.length);
  }
  const uint64_t trailer = align_up(end, kSectionAlign);
  if (s.size() < trailer + 4) s.resize(trailer + 4, 0);
  store_le<uint32_t>(s.data() + trailer, crc32(s.data(), trailer));
}

// Nodes 2, 5, 9 with keys, labels, properties of every kind, four edges, and
// name maps with holes.
inline SnapshotInput sample_input() {
  SnapshotInput in;
  SnapshotNodeInput n2;
  n2.id = 2;
  n2.key = "alpha";
  n2.labels = {3, 1, 3};
  n2.props = {{7, PropertyValue::string("seven")}, {2, PropertyValue::integer(-42)}};
  SnapshotNodeInput n5;
  n5.id = 5;
  n5.props = {{1, PropertyValue::vector({1.5f, -2.0f, 3.25f})}, {4, PropertyValue::floating(0.5)},
              {6, PropertyValue::boolean(true)}, {8, PropertyValue::null()}};
  SnapshotNodeInput n9;
  n9.id = 9;
  n9.key = "";
  n9.labels = {1};
  in.nodes.push_back(std::move(n5));
  in.nodes.push_back(std::move(n9));
  in.nodes.push_back(std::move(n2));
  in.edges.push_back(SnapshotEdgeInput{{}, 2, 5, 2});
  in.edges.push_back(SnapshotEdgeInput{{}, 2, 9, 1});
  in.edges.push_back(SnapshotEdgeInput{{}, 2, 5, 1});
  in.edges.push_back(SnapshotEdgeInput{{{3, PropertyValue::string("L1")}}, 9, 2, 4});
  in.label_names = {{1, "L1"}, {3, "L3"}};
  in.etype_names = {{1, "T1"}, {2, "T2"}, {4, "T4"}};
  in.propkey_names = {{1, "vec"}, {2, "n"}, {3, "flag"}, {4, "f"}, {6, "b"}, {7, "s"}, {8, "z"}};
  in.generation = 7;
  return in;
}

}  // namespace morvid
