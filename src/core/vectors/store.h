// The vector store of one vector property key: the current vector of every
// node that has one under that key. Vectors are appended into row groups of a
// fixed number of vectors inside fragments that are sealed once they reach a
// target size; a delete only sets a deletion bit and drops the lookup entries;
// vector ids are never reused.
//
// The store has no lock: its owner serialises access (readers shared, the
// commit and the log replay exclusive).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/vectors/store_error.h"
#include "core/vectors/types.h"

namespace morvid {

using VectorIdMap = absl::flat_hash_map<uint64_t, uint64_t>;

struct VectorManifest {
  VectorStoreConfig config;
  std::vector<Fragment> fragments;  // creation order; looked up by id, first match wins
  uint64_t active_fragment_id = 0;  // fragment taking the next append
  uint64_t total_vectors = 0;       // vectors ever inserted (a replacement counts)
  uint64_t total_deleted = 0;       // vectors ever deleted
  uint64_t next_vector_id = 0;      // id the next insert hands out
  // Exactly the live vectors. Flat tables: a point read of a node's vector
  // makes two lookups, and a node-based map costs a cache miss per step.
  VectorIdMap node_to_vector;
  VectorIdMap vector_to_node;
  absl::flat_hash_map<uint64_t, VectorLocation> vector_locations;

  bool operator==(const VectorManifest&) const = default;

  // An empty store: one empty Active fragment with id 0, counters at 0.
  static VectorManifest create(const VectorStoreConfig& config);

  // Every refusal insert would make, without changing anything: the length
  // against `dimensions`, validate_vector, and a store that cannot place a
  // vector (row_group_size 0, a local index beyond 32 bits).
  std::expected<void, VectorStoreError> check_insert(std::span<const float> v) const;

  // Stores v as the node's vector (replacing and deleting its previous one),
  // normalised when the configuration says so; returns the new vector id. A
  // refusal changes nothing.
  std::expected<uint64_t, VectorStoreError> insert(uint64_t node_id, std::span<const float> v);

  // Marks a live vector deleted and drops its lookup entries; anything else
  // (not live, missing fragment, index out of range, bit already set) is a no-op.
  void delete_vector(uint64_t vector_id);

  // Deletes the node's vector; afterwards the node has no entry, even when its
  // vector's location was damaged.
  void delete_node(uint64_t node_id);

  const Fragment* find_fragment(uint64_t fragment_id) const;
  Fragment* find_fragment(uint64_t fragment_id);

  // The floats of the vector at a location, borrowed from the store: nothing
  // when the fragment is missing, the index is deleted, or any part of the
  // slice lies outside the row group's data (a damaged store reads as "no
  // vector", never out of bounds).
  std::optional<std::span<const float>> vector_at(const VectorLocation& location) const;
  std::optional<std::span<const float>> vector_by_id(uint64_t vector_id) const;
  std::optional<std::span<const float>> vector_of_node(uint64_t node_id) const;
  bool has_vector(uint64_t node_id) const { return vector_of_node(node_id).has_value(); }
};

}  // namespace morvid
