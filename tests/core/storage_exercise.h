// Drives the header parser and the snapshot reader with every accessor over
// arbitrary bytes. Shared by the fuzz targets and by the regression test over
// the crafted files in tests/core/data/: whatever the input, this must return
// without crashing, hanging or allocating without bound.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "core/header.h"
#include "core/snapshot/node_id_check.h"
#include "core/snapshot/reader.h"

namespace morvid {

inline void exercise_header(ByteSpan page) {
  auto h = parse_header(page);
  (void)check_header(page, 4096, 4 * 1024 * 1024);
  if (!h) return;
  (void)snapshot_file_range(*h, page.size());
  (void)snapshot_file_range(*h, UINT64_MAX);
  auto again = serialize_header(*h);
  if (again) (void)parse_header(*again);
}

// Every accessor over a bounded sample of indexes: the first ones, the last
// ones the header claims and a few far beyond.
inline void exercise_reader(const SnapshotReader& r) {
  constexpr uint64_t kSample = 48;
  for (uint32_t id = 0; id <= kSectionCount + 1; ++id) {
    auto s = r.section_data(id);
    if (s && s->size() > 0) (void)s->data()[s->size() - 1];
  }
  const auto sample = [&](uint64_t claimed, auto&& visit) {
    for (uint64_t i = 0; i < std::min(claimed, kSample); ++i) visit(i);
    for (uint64_t i : {claimed, claimed + 1, uint64_t{0xFFFFFFFF}, (uint64_t{1} << 62) + 1, UINT64_MAX}) visit(i);
  };
  sample(r.max_node_id() + 1, [&](uint64_t id) { (void)r.phys_of_node(id); });
  // The whole id map and id array, as a strict open and check() read them.
  (void)node_ids_problem(r);
  (void)r.node_slots_sound();
  sample(r.node_count(), [&](uint64_t p) {
    const auto phys = static_cast<uint32_t>(p);
    (void)r.node_id(phys);
    (void)r.node_key(phys);
    (void)r.node_props(phys);
    (void)r.node_prop(phys, 1);
    (void)r.node_labels(phys);
    auto out = r.out_edges(phys);
    for (int k = 0; k < 64; ++k) {
      auto e = out.next();
      if (!e) break;
      (void)r.find_edge(phys, e->etype, e->dst);
      (void)r.edge_props(e->edge);
    }
    auto in = r.in_edges(phys);
    for (int k = 0; k < 64 && in.next(); ++k) {
    }
    (void)r.find_edge(phys, 0, 0);
  });
  sample(r.edge_count(), [&](uint64_t e) {
    (void)r.edge_props(e);
    (void)r.edge_prop(e, 1);
  });
  sample(r.string_count(), [&](uint64_t s) {
    (void)r.cached_string(static_cast<uint32_t>(s));
    (void)snapshot_string(r, static_cast<uint32_t>(s));
  });
  for (uint32_t s = 0; s < std::min<uint64_t>(r.string_count(), 16); ++s) {
    auto text = r.string_ref(s);
    if (!text) continue;
    const std::string key(*text);
    auto it = r.nodes_with_key(key);
    for (int k = 0; k < 64 && it.next(); ++k) {
    }
  }
  for (uint32_t id : {19u, 22u}) {
    auto values = r.section_data(id);
    if (!values) continue;
    for (uint64_t pos = 0; pos < std::min<uint64_t>(values->size(), 16 * kSample); pos += 8) {
      (void)r.prop_value(values->bytes, pos);
    }
  }
}

// Parses `data` as a snapshot at offset 0 as a strict open does (with and
// without the checksum, and with its check of the node ids against their
// map), and as a salvage open does (no checksum, header counts cut down to
// their sections), and exercises whatever parses.
inline void exercise_snapshot(ByteSpan data) {
  auto owner = std::make_shared<Bytes>(data.begin(), data.end());
  const SnapshotParseOptions modes[] = {
      {7, false, {}, false},
      {7, true, {}, false},
      {7, true, {}, false, true},  // the node ids checked, where stored
      {7, true, {}, true},
  };
  for (const SnapshotParseOptions& options : modes) {
    auto r = parse_snapshot_bytes(*owner, owner, 0, options);
    if (r) exercise_reader(**r);
  }
}

}  // namespace morvid
