#include "core/snapshot/in_edges.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "platform/cpu_features.h"
#include "util/parallel.h"

namespace morvid {
namespace {

struct InSlot {
  uint32_t etype;
  uint32_t src;   // phys
  uint32_t edge;  // edge index
};

class InEdgePlacer {
 public:
  InEdgePlacer(size_t nodes, const std::vector<uint32_t>& in_off, InEdgeColumns& out)
      : n_(nodes), in_off_(in_off), out_(out) {}

  // Up to this many edge types, the in-edges are placed in a pass per type.
  static constexpr size_t kTypePasses = 4;

  // In-edges grouped by destination phys (their offsets in in_off_),
  // each group by (edge type, source phys, edge index).
  void place(const std::vector<uint32_t>& out_off, const std::vector<uint32_t>& out_dsts,
                      const std::vector<uint32_t>& out_types) {
    const size_t n = n_;
    const std::vector<uint32_t>& in_off = in_off_;
    std::vector<uint32_t> cursor(in_off.begin(), in_off.end() - 1);
    const size_t edges = out_dsts.size();
    out_.srcs.resize(edges);
    out_.types.resize(edges);
    out_.edges.resize(edges);
    const auto place = [&](uint32_t edge, uint32_t src) {
      const uint32_t at = cursor[out_dsts[edge]]++;
      out_.srcs[at] = src;
      out_.types[at] = out_types[edge];
      out_.edges[at] = edge;
    };
    // While edge type ids are few enough to count, the edges are placed
    // type by type, each type's in edge order (which is source order): that
    // leaves every node's group in its final order, with no sort per node.
    const TypeScan scan = scan_types(out_types);
    const uint32_t max_type = scan.max;
    if (uint64_t{max_type} < std::max<uint64_t>(uint64_t{1} << 16, out_types.size())) {
      std::vector<uint32_t> type_at(uint64_t{max_type} + 2, 0);
      if (max_type < kScannedTypes) {
        std::copy_n(scan.count.begin(), max_type + 1, type_at.begin() + 1);
      } else {
        for (uint32_t t : out_types) ++type_at[t + 1];
      }
      std::vector<uint32_t> present;
      for (uint64_t t = 0; t <= max_type && present.size() <= kBucketTypes; ++t) {
        if (type_at[t + 1] != 0) present.push_back(static_cast<uint32_t>(t));
      }
      if (present.size() <= kBucketTypes && place_by_buckets(present, max_type, out_off, out_dsts, out_types, cursor)) {
        return;
      }
      // A few types: one pass over the edges per type, in place of a copy
      // of the edges ordered by type.
      if (present.size() <= kTypePasses) {
        // A pass places its type's edges where the cursors stand and moves
        // them on: the type's run of each group lies between where a cursor
        // started and where it stopped, and is filled in order afterwards
        // rather than an edge at a time at scattered places.
        std::vector<uint32_t> started(n);
        for (const uint32_t t : present) {
          std::copy(cursor.begin(), cursor.end(), started.begin());
          for (size_t p = 0; p < n; ++p) {
            for (uint32_t e = out_off[p]; e < out_off[p + 1]; ++e) {
              if (out_types[e] != t) continue;
              const uint32_t at = cursor[out_dsts[e]]++;
              out_.srcs[at] = static_cast<uint32_t>(p);
              out_.edges[at] = e;
            }
          }
          for (size_t d = 0; d < n; ++d) {
            std::fill(out_.types.begin() + started[d], out_.types.begin() + cursor[d], t);
          }
        }
        return;
      }
      for (uint64_t t = 0; t <= max_type; ++t) type_at[t + 1] += type_at[t];
      std::vector<std::pair<uint32_t, uint32_t>> by_type(out_types.size());  // (edge, source phys)
      for (size_t p = 0; p < n; ++p) {
        for (uint32_t e = out_off[p]; e < out_off[p + 1]; ++e) {
          by_type[type_at[out_types[e]]++] = {e, static_cast<uint32_t>(p)};
        }
      }
      for (const auto& [edge, p] : by_type) place(edge, p);
      return;
    }
    // Many edge types: each group is placed in source order and sorted on
    // its own, through a small buffer as long as the largest group.
    for (size_t p = 0; p < n; ++p) {
      for (uint32_t edge = out_off[p]; edge < out_off[p + 1]; ++edge) place(edge, static_cast<uint32_t>(p));
    }
    std::vector<InSlot> group;
    for (size_t p = 0; p < n; ++p) {
      const uint32_t begin = in_off[p], end = in_off[p + 1];
      if (end - begin < 2) continue;
      group.clear();
      for (uint32_t i = begin; i < end; ++i) group.push_back(InSlot{out_.types[i], out_.srcs[i], out_.edges[i]});
      std::sort(group.begin(), group.end(), [](const InSlot& a, const InSlot& b) {
        return std::tie(a.etype, a.src, a.edge) < std::tie(b.etype, b.src, b.edge);
      });
      for (uint32_t i = begin; i < end; ++i) {
        const InSlot& slot = group[i - begin];
        out_.types[i] = slot.etype;
        out_.srcs[i] = slot.src;
        out_.edges[i] = slot.edge;
      }
    }
  }

  // The highest edge type, and how many edges each type below
  // kScannedTypes has: counted on a few threads, each over a run of edges.
  static constexpr uint32_t kScannedTypes = 256;
  struct TypeScan {
    uint32_t max = 0;
    std::array<uint32_t, kScannedTypes> count{};
  };
  static TypeScan scan_types(const std::vector<uint32_t>& types) {
    const size_t parts = in_edge_parts(types.size());
    std::vector<TypeScan> scans(parts);
    run_parts(parts, [&](size_t t) {
      TypeScan mine;
      for (size_t e = types.size() * t / parts, end = types.size() * (t + 1) / parts; e < end; ++e) {
        const uint32_t type = types[e];
        mine.max = std::max(mine.max, type);
        if (type < kScannedTypes) ++mine.count[type];
      }
      scans[t] = mine;
    });
    TypeScan all;
    for (const TypeScan& part : scans) {
      all.max = std::max(all.max, part.max);
      for (uint32_t type = 0; type < kScannedTypes; ++type) all.count[type] += part.count[type];
    }
    return all;
  }

  // The in-edges of up to kBucketTypes edge types are placed in two steps,
  // each writing near where it wrote last rather than all over the arrays:
  // first every edge goes, in edge order, to the stretch of its (range of
  // destinations, edge type) (the ranges are kInEdgeBuckets runs of
  // consecutive phys; each stretch lies where its range's in-edges will lie),
  // then each range's stretches are placed into their destination groups,
  // type after type, through a copy of the range's edges. Each group comes
  // out by (type, source, edge index), as the type passes leave it. False,
  // with nothing written, when one range holds so many more in-edges than
  // the others that its copy would be large (a node with most of the
  // in-edges): the type passes place those. Many edges are placed on a few
  // threads: the first step's by ranges of sources, the second's by runs of
  // ranges, with the same result.
  static constexpr uint64_t kInEdgeBuckets = 256;
  static constexpr size_t kBucketTypes = 16;
  bool place_by_buckets(const std::vector<uint32_t>& present, uint32_t max_type, const std::vector<uint32_t>& out_off,
                        const std::vector<uint32_t>& out_dsts, const std::vector<uint32_t>& out_types,
                        std::vector<uint32_t>& cursor) {
    const auto n = static_cast<uint32_t>(n_);
    const uint64_t edges = out_dsts.size();
    if (n == 0 || edges == 0) return true;
    unsigned shift = 0;
    while ((uint64_t{n} >> shift) > kInEdgeBuckets) ++shift;
    const uint64_t buckets = ((uint64_t{n} - 1) >> shift) + 1;
    const std::vector<uint32_t>& in_off = in_off_;
    const auto group_start = [&](uint64_t b) { return in_off[std::min<uint64_t>(b << shift, n)]; };
    uint64_t largest = 0;
    for (uint64_t b = 0; b < buckets; ++b) largest = std::max<uint64_t>(largest, group_start(b + 1) - group_start(b));
    if (largest > std::max<uint64_t>(uint64_t{1} << 16, 8 * edges / buckets)) return false;
    const size_t kinds = present.size();
    std::vector<uint8_t> kind_of(uint64_t{max_type} + 1, 0);
    for (size_t k = 0; k < kinds; ++k) kind_of[present[k]] = static_cast<uint8_t>(k);
    // A part's loops keep what they read in locals of their own: the
    // arrays they write could otherwise alias them.
    const struct Cells {
      const uint32_t* dsts;
      const uint32_t* types;
      const uint8_t* kind_of;
      unsigned shift;
      size_t kinds;
      uint64_t operator()(uint32_t e) const { return (dsts[e] >> shift) * kinds + kind_of[types[e]]; }
    } cells_of{out_dsts.data(), out_types.data(), kind_of.data(), shift, kinds};
    // The sources cut into parts of about equal out-edge counts: part t
    // holds sources [from[t], from[t + 1]).
    const size_t parts = in_edge_parts(edges);
    std::vector<uint32_t> from(parts + 1, n);
    from[0] = 0;
    for (size_t t = 1; t < parts; ++t) {
      const uint64_t share = edges * t / parts;
      const auto p = static_cast<uint32_t>(std::lower_bound(out_off.begin(), out_off.end() - 1, share) - out_off.begin());
      from[t] = std::max(from[t - 1], p);
    }
    // at[t * cells + c]: the count of part t's edges in cell c (a range and
    // a type), then where the next of them goes: within a cell, the parts'
    // edges follow one another in part order, which is edge order.
    const uint64_t cells = buckets * kinds;
    std::vector<uint32_t> at(parts * cells, 0);
    run_parts(parts, [&](size_t t) {
      const Cells cell_of = cells_of;
      uint32_t* const count = at.data() + t * cells;
      for (uint32_t e = out_off[from[t]], end = out_off[from[t + 1]]; e < end; ++e) ++count[cell_of(e)];
    });
    std::vector<uint32_t> stretch(cells + 1, 0);  // where each cell's stretch starts
    counts_to_starts<uint32_t>(at, parts, cells, stretch);
    // First step: out_.types holds each edge's destination until the second.
    run_parts(parts, [&](size_t t) {
      const Cells cell_of = cells_of;
      const uint32_t* const row = out_off.data();
      uint32_t* const next = at.data() + t * cells;
      uint32_t* const srcs = out_.srcs.data();
      uint32_t* const edge_of = out_.edges.data();
      uint32_t* const dst_of = out_.types.data();
      for (uint32_t p = from[t], last = from[t + 1]; p < last; ++p) {
        for (uint32_t e = row[p], end = row[p + 1]; e < end; ++e) {
          const uint32_t i = next[cell_of(e)]++;
          srcs[i] = p;
          edge_of[i] = e;
          dst_of[i] = cell_of.dsts[e];
        }
      }
    });
    // Second step: each part a run of ranges, whose destinations' cursors
    // and groups are its own.
    run_parts(parts, [&](size_t t) {
      std::vector<uint32_t> srcs(largest), edge_of(largest), dst_of(largest);
      uint32_t* const in_srcs = out_.srcs.data();
      uint32_t* const in_edges = out_.edges.data();
      uint32_t* const in_types = out_.types.data();
      uint32_t* const at_dst = cursor.data();
      const size_t kinds_here = kinds;
      for (uint64_t b = buckets * t / parts; b < buckets * (t + 1) / parts; ++b) {
        const uint32_t lo = stretch[b * kinds_here], hi = stretch[(b + 1) * kinds_here];
        std::copy(in_srcs + lo, in_srcs + hi, srcs.begin());
        std::copy(in_edges + lo, in_edges + hi, edge_of.begin());
        std::copy(in_types + lo, in_types + hi, dst_of.begin());
        for (size_t k = 0; k < kinds_here; ++k) {
          const uint32_t type = present[k];
          for (uint32_t i = stretch[b * kinds_here + k] - lo, end = stretch[b * kinds_here + k + 1] - lo; i < end; ++i) {
            const uint32_t j = at_dst[dst_of[i]]++;
            in_srcs[j] = srcs[i];
            in_edges[j] = edge_of[i];
            in_types[j] = type;
          }
        }
      }
    });
    return true;
  }

  // How many threads place `edges` in-edges: one per kInEdgesPerThread, at
  // most the cores this process may use (the caller being one of them).
  static constexpr uint64_t kInEdgesPerThread = uint64_t{1} << 17;
  static size_t in_edge_parts(uint64_t edges) {
    return static_cast<size_t>(std::clamp<uint64_t>(edges / kInEdgesPerThread, 1, usable_cores()));
  }

 private:
  const size_t n_;
  const std::vector<uint32_t>& in_off_;
  InEdgeColumns& out_;
};

}  // namespace

std::vector<uint32_t> count_in_edges(size_t nodes, const std::vector<uint32_t>& out_dsts) {
  std::vector<uint32_t> in_off(nodes + 1, 0);
  for (uint32_t d : out_dsts) ++in_off[d + 1];
  for (size_t p = 0; p < nodes; ++p) in_off[p + 1] += in_off[p];
  return in_off;
}

InEdgeColumns place_in_edges(size_t nodes, const OutEdgeColumns& out, const std::vector<uint32_t>& in_off,
                             InEdgeColumns in) {
  InEdgePlacer(nodes, in_off, in).place(out.off, out.dsts, out.types);
  return in;
}

}  // namespace morvid
