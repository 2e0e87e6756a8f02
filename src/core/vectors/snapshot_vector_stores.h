// The vector stores a freshly parsed snapshot gives the database: the saved
// stores left undecoded until first use, or, in a snapshot that saved none,
// stores rebuilt from its vector property values. The open and every
// checkpoint install the result in place of the previous maps.
#pragma once

#include "core/snapshot/reader.h"
#include "core/vectors/store_map.h"
#include "core/vectors/store_sections.h"
#include "util/error.h"

namespace morvid {

struct SnapshotVectorStores {
  VectorStoreMap loaded;
  LazyVectorStoreMap lazy;  // at most one of the two maps is non-empty
};

// Saved stores (flag 0x40): lazy entries only, nothing decoded. Vector values
// without saved stores (flag 0x20 alone): any store entries decoded at once,
// else one store per key rebuilt from the node properties. Neither flag: two
// empty maps. Errors are InvalidSnapshot.
Result<SnapshotVectorStores> load_snapshot_vector_stores(const SnapshotReader& snapshot);

// One store per vector property key from the node properties, in ascending
// node id, each made with the default configuration on its first vector. A
// value the store refuses (another length than the key's first vector, all
// zeros, empty, NaN, infinity) is skipped: it stays an ordinary property and
// the file stays openable. Only a malformed property or vector range fails.
Result<VectorStoreMap> rebuild_vector_stores(const SnapshotReader& snapshot);

}  // namespace morvid
