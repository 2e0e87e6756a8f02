// Loading vector stores that the snapshot still holds undecoded. Internal to
// the core: the node-vector operations, the commit and the log replay call it.
//
// Locks: the snapshot (read, only to take the reader), then the vector
// stores (read to look, write to decode). A caller may hold the delta lock
// for reading around it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/db_state.h"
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

// The bytes of the snapshot's section 28, absent without a snapshot or
// section; the caller keeps the reader alive while using them.
std::optional<ByteSpan> vector_blob_of(const SnapshotReader* snapshot);

}  // namespace morvid
