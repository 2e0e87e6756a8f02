// Loading vector stores that the snapshot still holds undecoded. Internal to
// the core: the node-vector operations, the commit and the log replay call it.
//
// Locks: the snapshot (read, only to take the reader), then the vector
// stores (read to look, write to decode). A caller may hold the delta lock
// for reading around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/db/db_state.h"
#include "core/property_value.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Decodes the key's store when it is still lazy; a key in neither map, or
// one already loaded, is no error.
Status materialize_vector_store(DbState& db, uint32_t prop_key);

// Decodes every store still lazy (node deletion must reach them all).
Status materialize_all_vector_stores(DbState& db);

// For a caller that holds the snapshot (read) and the vector stores (write):
// decodes the key's store when a lazy entry is still there, every key when
// `prop_key` is absent.
Status materialize_vector_stores_locked(DbState& db, std::optional<uint32_t> prop_key);

// The checks a node vector of `tx` passes before it is logged: the key's
// store, or else the vectors of the key this transaction set already, fix
// its length; the values must make a valid vector (VectorDimensionMismatch,
// InvalidQuery). Loads the key's store when it is still lazy.
Status check_node_vector(DbState& db, TxState& tx, uint32_t prop_key, std::span<const float> values);

// The one rule that ties a node property to the node's vector under the same
// key: a vector value that the key's store takes (check_node_vector) sets
// the vector; any other value, a vector the store refuses (only a
// property), and the property's deletion (`value` null) take out the
// vector the node has there. So the vector always means what the property
// says, which is also what rebuilding stores from the vector properties of
// a snapshot saved without any store gives. The result: nothing to do
// (the node has no vector to take out), the copy to set, or null to delete.
// The write logs it beside the property's record, so that replay and a
// replica follow the decision without taking it anew.
std::optional<SharedVector> vector_write_of_prop(DbState& db, TxState& tx, uint64_t node, uint32_t prop_key,
                                                 const PropertyValue* value);

// Whether any node may have a vector under `prop_key` for a property write
// to take out: the key has a store, or the transaction set a vector under
// it. False lets writes of values that are not vectors skip the rule above.
bool key_may_hold_vectors(DbState& db, TxState& tx, uint32_t prop_key);

// The bytes of the snapshot's section 28, absent without a snapshot or
// section; the caller keeps the reader alive while using them.
std::optional<ByteSpan> vector_blob_of(const SnapshotReader* snapshot);

}  // namespace morvid
