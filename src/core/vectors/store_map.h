// The vector stores of a database, one per vector property key, and the
// store-side steps that the commit, the log replay, node deletion and the
// rebuild from vector properties perform on them. Callers hold the lock that
// guards the map (these functions take none) and have materialised the keys
// they touch from the snapshot first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/vectors/store.h"
#include "util/error.h"

namespace morvid {

// Loaded stores: property key id -> store.
using VectorStoreMap = std::unordered_map<uint32_t, VectorManifest>;

// One pending vector write of a committing transaction: a set (values
// present) or a delete (values absent) of a node's vector under a key.
struct VectorWrite {
  uint64_t node_id = 0;
  uint32_t prop_key = 0;
  std::optional<std::span<const float>> values;
};

// Inserts into the key's store, creating it with the default configuration
// (dimensions = this vector's length) when the key has none. A refused vector
// changes nothing, and in particular creates no store. The log replay and the
// rebuild from vector properties call this and skip refusals.
std::expected<uint64_t, VectorStoreError> insert_node_vector(VectorStoreMap& stores, uint32_t prop_key,
                                                             uint64_t node_id, std::span<const float> values);

// One vector-typed property value met while rebuilding stores from a
// snapshot's properties (or a replayed vector write).
struct NodeVectorItem {
  uint64_t node_id = 0;
  uint32_t prop_key = 0;
  std::span<const float> values;
};

// insert_node_vector for each item in order, skipping every value its store
// refuses (wrong length, all zeros, NaN, infinity): the property stays, the
// file stays openable. Returns how many were skipped.
size_t insert_node_vectors(VectorStoreMap& stores, std::span<const NodeVectorItem> items);

// The little-endian f32 values of a byte range (a vector in the snapshot's
// vector data or in a log record); nothing when the length is not a multiple
// of 4. The bytes need no alignment.
std::optional<std::vector<float>> floats_from_le_bytes(std::span<const uint8_t> bytes);

// Deletes the node's vector under one key; no store or no vector is a no-op.
void delete_node_vector(VectorStoreMap& stores, uint32_t prop_key, uint64_t node_id);

// Deletes the node's vectors under every key (node deletion). Keys still held
// lazily in the snapshot must be materialised first, or their vectors of the
// node would survive.
void delete_node_vectors(VectorStoreMap& stores, uint64_t node_id);

// "Invalid query: Failed to apply vector insert during commit for node {} (prop {}): {}":
// the caller's vector does not fit the key's store.
DbError vector_apply_error(uint64_t node_id, uint32_t prop_key, const VectorStoreError& error);

// Every refusal apply_vector_writes would meet, found without changing
// anything: dimensions against existing stores and against the stores this
// batch would create (the first set of a key without a store fixes its
// length, in the given order), validation and placement. The commit runs it
// before writing its Commit record, so a refused vector fails the commit
// cleanly. Returns the error apply would return.
Status check_vector_writes(const VectorStoreMap& stores, std::span<const VectorWrite> writes);

// Applies the writes in order: a set inserts (creating the key's store with
// the default configuration when it has none), a delete removes the node's
// vector under that key. Stops at the first refused insert with
// vector_apply_error; the writes before it stay applied (run
// check_vector_writes first so that this cannot happen).
Status apply_vector_writes(VectorStoreMap& stores, std::span<const VectorWrite> writes);

}  // namespace morvid
