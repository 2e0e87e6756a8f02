#include "core/snapshot/node_id_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/compression.h"
#include "platform/cpu_features.h"
#include "util/parallel.h"

namespace morvid {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// A large array is checked in runs on a few threads, each run at least this
// long; each run notes its first fault, and the first run's fault is the one
// named, as one pass from the start would find it.
constexpr uint64_t kPerRun = uint64_t{1} << 18;

size_t runs_for(uint64_t n) { return static_cast<size_t>(std::clamp<uint64_t>(n / kPerRun, 1, usable_cores())); }

// Checks items [0, n) in runs: `check(from, to, named)` gives the fault of
// its run (empty: none) and adds to `named` what it counted. The first
// run's fault, and the count over all runs.
template <class Check>
std::optional<std::string> in_runs(uint64_t n, uint64_t& named, const Check& check) {
  const size_t runs = runs_for(n);
  std::vector<std::optional<std::string>> faults(runs);
  std::vector<uint64_t> counts(runs, 0);
  run_parts(runs, [&](size_t t) { faults[t] = check(n * t / runs, n * (t + 1) / runs, counts[t]); });
  for (const uint64_t c : counts) named += c;
  for (auto& fault : faults) {
    if (fault) return std::move(fault);
  }
  return std::nullopt;
}

constexpr const char* kMapUnreadable = "Snapshot node-id map (section 1) is missing or does not decode";

std::string slot_past(uint64_t slot, uint64_t id, uint64_t n) {
  return "Snapshot node-id map names slot " + dec(slot) + " for id " + dec(id) + ", past its " + dec(n) + " slots";
}

std::string slot_of_another(uint64_t slot, uint64_t id, uint64_t held) {
  return "Snapshot node-id map names slot " + dec(slot) + " for id " + dec(id) + ", which holds id " + dec(held);
}

std::string no_entry(uint64_t id, uint64_t slot) {
  return "Snapshot node-id map has no entry for id " + dec(id) + " (slot " + dec(slot) + ")";
}

// The map of a snapshot whose readers search the ids, decoded a piece at a
// time and read in one pass beside the ascending ids: the first entry naming
// a slot its id does not hold, else the first slot its id's entry does not
// name (the order of the two passes over a map held whole).
std::optional<std::string> searched_map_problem(const SnapshotReader& reader, ByteSpan ids, uint64_t n) {
  const std::optional<ByteSpan> stored = reader.stored_bytes(section::kNodeIdMap);
  if (!stored) return kMapUnreadable;
  const SectionEntry entry = reader.section_entry(section::kNodeIdMap);
  const auto id_at = [&](uint64_t p) { return load_le<uint64_t>(ids.data() + 8 * p); };
  std::optional<std::string> wrong, unnamed;
  uint64_t id = 0;    // of the next entry
  uint64_t slot = 0;  // whose id comes next
  uint64_t next = n > 0 ? id_at(0) : UINT64_MAX;  // that id (ids never reach UINT64_MAX)
  const auto take = [&](int32_t named) {
    if (named >= 0 && !wrong) {
      const auto at = static_cast<uint64_t>(named);
      if (at >= n) {
        wrong = slot_past(at, id, n);
      } else if (id_at(at) != id) {
        wrong = slot_of_another(at, id, id_at(at));
      }
    }
    if (id == next) {
      if (named < 0 && !unnamed) unnamed = no_entry(id, slot);
      ++slot;
      next = slot < n ? id_at(slot) : UINT64_MAX;
    }
    ++id;
  };
  uint8_t split[4];  // an entry cut between pieces
  size_t split_bytes = 0;
  const Status decoded = decode_section_pieces(
      *stored, static_cast<CompressionType>(entry.compression), entry.uncompressed_size, [&](ByteSpan piece) {
        if (wrong) return;
        size_t at = 0;
        if (split_bytes > 0) {
          at = std::min(4 - split_bytes, piece.size());
          std::memcpy(split + split_bytes, piece.data(), at);
          split_bytes += at;
          if (split_bytes < 4) return;
          take(load_le<int32_t>(split));
          split_bytes = 0;
        }
        for (;;) {
          // Most entries of a sparse map name nothing and no id comes at
          // them: passed eight at a time while they are -1.
          while (at + 32 <= piece.size() && next - id > 8) {
            const uint8_t* q = piece.data() + at;
            if ((load_le<uint64_t>(q) & load_le<uint64_t>(q + 8) & load_le<uint64_t>(q + 16) &
                 load_le<uint64_t>(q + 24)) != UINT64_MAX) {
              break;
            }
            at += 32;
            id += 8;
          }
          if (at + 4 > piece.size()) break;
          const int32_t named = load_le<int32_t>(piece.data() + at);
          at += 4;
          if (named < 0 && id != next) {
            ++id;
            continue;
          }
          take(named);
        }
        split_bytes = piece.size() - at;
        std::memcpy(split, piece.data() + at, split_bytes);
      });
  if (!decoded) return kMapUnreadable;
  if (wrong) return wrong;
  if (!unnamed && slot < n) unnamed = no_entry(next, slot);  // ids past the map's end
  return unnamed;
}

}  // namespace

std::optional<std::string> node_ids_problem(const SnapshotReader& reader, SearchedMap searched) {
  const uint64_t n = reader.node_count();
  const uint64_t max_id = reader.max_node_id();
  const std::optional<ByteSpan> ids = reader.section_view(section::kNodeIds);
  const uint64_t held = ids ? ids->size() / 8 : 0;
  if (n > 0 && !ids) return "Snapshot node ids (section 0) do not decode";
  // A search of the ids would find a node in a slot past the node count,
  // which no walk visits.
  if (held != n) return "Snapshot node ids hold " + dec(held) + " entries for its " + dec(n) + " nodes";
  const auto id_at = [&](uint64_t p) { return load_le<uint64_t>(ids->data() + 8 * p); };
  uint64_t unused = 0;
  auto fault = in_runs(n, unused, [&](uint64_t from, uint64_t to, uint64_t&) -> std::optional<std::string> {
    for (uint64_t p = from; p < to; ++p) {
      const uint64_t id = id_at(p);
      if (p > 0 && id <= id_at(p - 1)) {
        return "Snapshot node ids are not ascending: slot " + dec(p) + " holds id " + dec(id) + " after id " +
               dec(id_at(p - 1));
      }
      if (id > max_id) {
        return "Snapshot node id " + dec(id) + " (slot " + dec(p) + ") lies beyond the max node id " + dec(max_id);
      }
    }
    return std::nullopt;
  });
  if (fault) return fault;
  if (reader.searches_node_ids()) {
    // Searched ids are found whatever the map says, as they ascend; but a
    // map that disagrees tells that they were changed, and what named a node
    // by its old id (edges, the key index) lost it.
    if (searched == SearchedMap::Skip || reader.node_id_map_unusable()) return std::nullopt;
    return searched_map_problem(reader, ids.value_or(ByteSpan{}), n);
  }
  const std::optional<ByteSpan> map = reader.section_view(section::kNodeIdMap);
  if (!map) return kMapUnreadable;
  // Every entry naming a slot must name its own id's; as the ids are
  // distinct, n such entries name every slot once.
  const uint64_t entries = std::min(map->size() / 4, max_id + 1);
  const auto slot_of = [&](uint64_t id) { return load_le<int32_t>(map->data() + 4 * id); };
  uint64_t named = 0;
  fault = in_runs(entries, named, [&](uint64_t from, uint64_t to, uint64_t& count) -> std::optional<std::string> {
    for (uint64_t i = from; i < to; ++i) {
      const int32_t slot = slot_of(i);
      if (slot < 0) continue;
      const auto at = static_cast<uint64_t>(slot);
      if (at >= n) return slot_past(at, i, n);
      if (id_at(at) != i) return slot_of_another(at, i, id_at(at));
      ++count;
    }
    return std::nullopt;
  });
  if (fault || named == n) return fault;
  // Fewer entries than slots: the first slot left unnamed.
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t id = id_at(p);
    const int32_t slot = id < entries ? slot_of(id) : -1;
    if (slot < 0 || static_cast<uint64_t>(slot) != p) return no_entry(id, p);
  }
  return std::nullopt;  // unreachable: fewer entries than slots leave a slot unnamed
}

}  // namespace morvid
