/*
 * Routes vector writes to the per-key store in a VectorStoreMap, creating a store on a key's first
 * accepted vector. check_vector_writes finds the same refusals apply_vector_writes would meet
 * without changing anything, tracking the lengths of stores the batch would create, so a commit
 * can refuse before any write is applied.
 */
#include "core/vectors/store_map.h"

#include <cstring>
#include <string>

#include "core/vectors/validate.h"

namespace morvid {

std::expected<uint64_t, VectorStoreError> insert_node_vector(VectorStoreMap& stores, uint32_t prop_key,
                                                             uint64_t node_id, std::span<const float> values) {
  auto it = stores.find(prop_key);
  if (it != stores.end()) return it->second.insert(node_id, values);
  // Validate before creating, so that a refused first vector leaves no store behind.
  if (auto ok = validate_vector(values); !ok) return std::unexpected(std::move(ok).error());
  // The new store takes its dimensions from this first vector; if insert still refuses, the store
  // is dropped without being placed in the map.
  VectorManifest store = VectorManifest::create(default_vector_store_config(values.size()));
  auto id = store.insert(node_id, values);
  if (id) stores.emplace(prop_key, std::move(store));
  return id;
}

size_t insert_node_vectors(VectorStoreMap& stores, std::span<const NodeVectorItem> items) {
  size_t skipped = 0;
  for (const NodeVectorItem& item : items) {
    // The refusal's reason is dropped; only the count reaches the caller.
    if (!insert_node_vector(stores, item.prop_key, item.node_id, item.values)) ++skipped;
  }
  return skipped;
}

std::optional<std::vector<float>> floats_from_le_bytes(std::span<const uint8_t> bytes) {
  // For example, 10 bytes give nothing and 8 bytes give two floats.
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian host
  return out;
}

void delete_node_vector(VectorStoreMap& stores, uint32_t prop_key, uint64_t node_id) {
  auto it = stores.find(prop_key);
  if (it != stores.end()) it->second.delete_node(node_id);
}

void delete_node_vectors(VectorStoreMap& stores, uint64_t node_id) {
  for (auto& [key, store] : stores) store.delete_node(node_id);
}

DbError vector_apply_error(uint64_t node_id, uint32_t prop_key, const VectorStoreError& error) {
  return DbError::make(DbError::Kind::InvalidQuery, "Failed to apply vector insert during commit for node " +
                                                    std::to_string(node_id) + " (prop " + std::to_string(prop_key) +
                                                    "): " + error.message());
}

Status check_vector_writes(const VectorStoreMap& stores, std::span<const VectorWrite> writes) {
  // Lengths of the stores this batch creates, fixed by their first set.
  std::unordered_map<uint32_t, uint64_t> created;
  for (const VectorWrite& w : writes) {
    // A delete cannot be refused, so it needs no check.
    if (!w.values) continue;
    const std::span<const float> v = *w.values;
    if (auto it = stores.find(w.prop_key); it != stores.end()) {
      if (auto ok = it->second.check_insert(v); !ok) return fail(vector_apply_error(w.node_id, w.prop_key, ok.error()));
      continue;
    }
    // The first set of a new key fixes its length: sets of length 3 and then 4 under the same new
    // key fail with dimension_mismatch(3, 4).
    auto [dims, first] = created.try_emplace(w.prop_key, v.size());
    if (!first && dims->second != v.size()) {
      return fail(vector_apply_error(w.node_id, w.prop_key, VectorStoreError::dimension_mismatch(dims->second, v.size())));
    }
    if (auto ok = validate_vector(v); !ok) return fail(vector_apply_error(w.node_id, w.prop_key, ok.error()));
  }
  return {};
}

Status apply_vector_writes(VectorStoreMap& stores, std::span<const VectorWrite> writes) {
  for (const VectorWrite& w : writes) {
    if (!w.values) {
      // A delete under a key with no store is a no-op and creates no store.
      delete_node_vector(stores, w.prop_key, w.node_id);
      continue;
    }
    auto id = insert_node_vector(stores, w.prop_key, w.node_id, *w.values);
    if (!id) return fail(vector_apply_error(w.node_id, w.prop_key, id.error()));
  }
  return {};
}

}  // namespace morvid
