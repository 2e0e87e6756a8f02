#include "core/snapshot/node_id_check.h"

#include <algorithm>
#include <vector>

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

}  // namespace

std::optional<std::string> node_ids_problem(const SnapshotReader& reader) {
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
  // Searched ids need no map: they are ascending, so a search finds each.
  if (reader.searches_node_ids()) return std::nullopt;
  const std::optional<ByteSpan> map = reader.section_view(section::kNodeIdMap);
  if (!map) return "Snapshot node-id map (section 1) is missing or does not decode";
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
      if (at >= n) {
        return "Snapshot node-id map names slot " + dec(at) + " for id " + dec(i) + ", past its " + dec(n) +
               " slots";
      }
      if (id_at(at) != i) {
        return "Snapshot node-id map names slot " + dec(at) + " for id " + dec(i) + ", which holds id " +
               dec(id_at(at));
      }
      ++count;
    }
    return std::nullopt;
  });
  if (fault || named == n) return fault;
  // Fewer entries than slots: the first slot left unnamed.
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t id = id_at(p);
    const int32_t slot = id < entries ? slot_of(id) : -1;
    if (slot < 0 || static_cast<uint64_t>(slot) != p) {
      return "Snapshot node-id map has no entry for id " + dec(id) + " (slot " + dec(p) + ")";
    }
  }
  return std::nullopt;  // unreachable: fewer entries than slots leave a slot unnamed
}

}  // namespace morvid
