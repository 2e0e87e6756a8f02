#include "core/vectors/store.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/vectors/distance.h"
#include "core/vectors/validate.h"

namespace morvid {
namespace {

// A new row group reserves room for row_group_size vectors, but never more
// than this many floats (64 MiB) up front: a store loaded with a huge row-group
// size or dimension grows on demand instead of asking for it all at once.
constexpr uint64_t kMaxRowGroupReserveFloats = uint64_t{1} << 24;

// Local indexes are saved as u32; a store never hands out a larger one.
constexpr uint64_t kMaxLocalIndex = std::numeric_limits<uint32_t>::max();

// Where the next insert goes, worked out before anything changes.
struct Placement {
  bool new_fragment = false;   // append a fragment and make it active first
  size_t fragment_pos = 0;     // position of the target fragment (after any append)
  bool new_row_group = false;  // append a row group to it
  uint64_t row_group_pos = 0;  // p
  uint64_t row = 0;            // c
  uint64_t local_index = 0;    // L = p x row_group_size + c
};

std::optional<size_t> fragment_position(const std::vector<Fragment>& fragments, uint64_t id) {
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (fragments[i].id == id) return i;
  }
  return std::nullopt;
}

std::expected<Placement, VectorStoreError> plan_placement(const VectorManifest& m) {
  const uint64_t rgs = m.config.row_group_size;
  const uint64_t dims = m.config.dimensions;
  if (rgs == 0) return std::unexpected(VectorStoreError::invariant_violation("row_group_size is 0"));

  Placement plan;
  auto active = fragment_position(m.fragments, m.active_fragment_id);
  const Fragment* target = nullptr;
  if (!active || m.fragments[*active].state == FragmentState::Sealed) {
    plan.new_fragment = true;
    // The appended fragment's id is the current count; the first fragment with
    // that id takes the append (an older one when ids repeat in a loaded store).
    auto existing = fragment_position(m.fragments, m.fragments.size());
    plan.fragment_pos = existing ? *existing : m.fragments.size();
    if (existing) target = &m.fragments[*existing];
  } else {
    plan.fragment_pos = *active;
    target = &m.fragments[*active];
  }

  const bool reuse_last = target && !target->row_groups.empty() && [&] {
    const RowGroup& last = target->row_groups.back();
    // A row group whose data does not hold exactly `count` vectors (a damaged
    // store) is treated as full, so that the new vector's place and its
    // numbers agree.
    uint64_t expected_floats = 0;
    return last.count < rgs && !__builtin_mul_overflow(last.count, dims, &expected_floats) &&
           last.data.size() == expected_floats;
  }();
  const uint64_t groups = target ? target->row_groups.size() : 0;
  if (reuse_last) {
    plan.row_group_pos = groups - 1;
    plan.row = target->row_groups.back().count;
  } else {
    plan.new_row_group = true;
    plan.row_group_pos = groups;
    plan.row = 0;
  }
  uint64_t base = 0;
  if (__builtin_mul_overflow(plan.row_group_pos, rgs, &base) ||
      __builtin_add_overflow(base, plan.row, &plan.local_index) || plan.local_index > kMaxLocalIndex) {
    return std::unexpected(VectorStoreError::invariant_violation(
        "local index of fragment " + std::to_string(plan.fragment_pos) + " exceeds the 32-bit limit"));
  }
  return plan;
}

void grow_bitmap_to(Fragment& f, uint64_t local_index) {
  const uint64_t words = local_index / 32 + 1;
  if (f.deletion_bitmap.size() < words) f.deletion_bitmap.resize(words, 0);
}

Fragment new_fragment(uint64_t id) {
  Fragment f;
  f.id = id;
  return f;
}

}  // namespace

VectorManifest VectorManifest::create(const VectorStoreConfig& config) {
  VectorManifest m;
  m.config = config;
  m.fragments.push_back(new_fragment(0));
  return m;
}

std::expected<void, VectorStoreError> VectorManifest::check_insert(std::span<const float> v) const {
  if (v.size() != config.dimensions) {
    return std::unexpected(VectorStoreError::dimension_mismatch(config.dimensions, v.size()));
  }
  if (auto ok = validate_vector(v); !ok) return ok;
  if (auto plan = plan_placement(*this); !plan) return std::unexpected(std::move(plan).error());
  return {};
}

std::expected<uint64_t, VectorStoreError> VectorManifest::insert(uint64_t node_id, std::span<const float> v) {
  if (v.size() != config.dimensions) {
    return std::unexpected(VectorStoreError::dimension_mismatch(config.dimensions, v.size()));
  }
  if (auto ok = validate_vector(v); !ok) return std::unexpected(std::move(ok).error());
  auto planned = plan_placement(*this);
  if (!planned) return std::unexpected(std::move(planned).error());
  const Placement plan = *planned;

  // Deleting the previous vector touches only bits and maps, so the plan holds.
  if (auto it = node_to_vector.find(node_id); it != node_to_vector.end()) delete_vector(it->second);

  if (plan.new_fragment) {
    active_fragment_id = fragments.size();
    fragments.push_back(new_fragment(active_fragment_id));
  }
  Fragment& f = fragments[plan.fragment_pos];
  if (plan.new_row_group) {
    RowGroup rg;
    rg.id = f.row_groups.size();
    uint64_t want = 0;
    if (__builtin_mul_overflow(config.row_group_size, config.dimensions, &want)) want = kMaxRowGroupReserveFloats;
    rg.data.reserve(static_cast<size_t>(std::max<uint64_t>(std::min(want, kMaxRowGroupReserveFloats), v.size())));
    f.row_groups.push_back(std::move(rg));
  }
  RowGroup& rg = f.row_groups[plan.row_group_pos];
  const size_t start = rg.data.size();
  rg.data.insert(rg.data.end(), v.begin(), v.end());
  if (config.normalize_on_insert) normalize_vector(std::span<float>(rg.data.data() + start, v.size()));
  rg.count = plan.row + 1;

  grow_bitmap_to(f, plan.local_index);
  f.total_vectors += 1;
  const uint64_t vector_id = next_vector_id++;
  node_to_vector[node_id] = vector_id;
  vector_to_node[vector_id] = node_id;
  vector_locations[vector_id] = VectorLocation{f.id, plan.local_index};
  total_vectors += 1;

  if (f.total_vectors >= config.fragment_target_size) {
    f.state = FragmentState::Sealed;
    active_fragment_id = fragments.size();
    fragments.push_back(new_fragment(active_fragment_id));  // f is invalid from here
  }
  return vector_id;
}

void VectorManifest::delete_vector(uint64_t vector_id) {
  auto loc = vector_locations.find(vector_id);
  if (loc == vector_locations.end()) return;
  Fragment* f = find_fragment(loc->second.fragment_id);
  if (!f) return;
  const uint64_t local = loc->second.local_index;
  if (local >= f->total_vectors || local > kMaxLocalIndex) return;
  if (f->is_deleted(local)) return;
  grow_bitmap_to(*f, local);
  f->deletion_bitmap[local / 32] |= uint32_t{1} << (local % 32);
  f->deleted_count += 1;
  if (auto owner = vector_to_node.find(vector_id); owner != vector_to_node.end()) {
    node_to_vector.erase(owner->second);
    vector_to_node.erase(owner);
  }
  vector_locations.erase(loc);
  total_deleted += 1;
}

void VectorManifest::delete_node(uint64_t node_id) {
  auto it = node_to_vector.find(node_id);
  if (it == node_to_vector.end()) return;
  const uint64_t vector_id = it->second;
  delete_vector(vector_id);
  // A damaged location makes delete_vector a no-op; the node still loses its
  // vector, so that a deleted node's vector never comes back.
  if (auto again = node_to_vector.find(node_id); again != node_to_vector.end() && again->second == vector_id) {
    node_to_vector.erase(again);
    if (auto owner = vector_to_node.find(vector_id); owner != vector_to_node.end() && owner->second == node_id) {
      vector_to_node.erase(owner);
    }
    vector_locations.erase(vector_id);
  }
}

const Fragment* VectorManifest::find_fragment(uint64_t fragment_id) const {
  auto pos = fragment_position(fragments, fragment_id);
  return pos ? &fragments[*pos] : nullptr;
}

Fragment* VectorManifest::find_fragment(uint64_t fragment_id) {
  auto pos = fragment_position(fragments, fragment_id);
  return pos ? &fragments[*pos] : nullptr;
}

std::optional<std::span<const float>> VectorManifest::vector_at(const VectorLocation& location) const {
  const uint64_t rgs = config.row_group_size;
  const uint64_t dims = config.dimensions;
  if (rgs == 0 || dims == 0) return std::nullopt;
  const Fragment* f = find_fragment(location.fragment_id);
  if (!f || f->is_deleted(location.local_index)) return std::nullopt;
  const uint64_t group = location.local_index / rgs;
  const uint64_t row = location.local_index % rgs;
  if (group >= f->row_groups.size()) return std::nullopt;
  const RowGroup& rg = f->row_groups[group];
  uint64_t start = 0, end = 0;
  if (row >= rg.count || __builtin_mul_overflow(row, dims, &start) || __builtin_add_overflow(start, dims, &end) ||
      end > rg.data.size()) {
    return std::nullopt;
  }
  return std::span<const float>(rg.data.data() + start, static_cast<size_t>(dims));
}

std::optional<std::span<const float>> VectorManifest::vector_by_id(uint64_t vector_id) const {
  auto loc = vector_locations.find(vector_id);
  if (loc == vector_locations.end()) return std::nullopt;
  return vector_at(loc->second);
}

std::optional<std::span<const float>> VectorManifest::vector_of_node(uint64_t node_id) const {
  auto it = node_to_vector.find(node_id);
  if (it == node_to_vector.end()) return std::nullopt;
  return vector_by_id(it->second);
}

}  // namespace morvid
