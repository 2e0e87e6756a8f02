// The open's and the commit's use of the saved vector stores, kept apart from
// the snapshot reader's headers (the store-section header cannot share a
// translation unit with them). Section bytes are passed as plain spans;
// absent means the section is absent.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/single_file/lazy_vector_store.h"
#include "util/binary.h"
#include "vector/store_map.h"

namespace morvid {

// The stores of a snapshot, still undecoded: section 27 checked against 28.
Result<LazyVectorStores> load_lazy_vector_stores(std::optional<ByteSpan> index, std::optional<ByteSpan> blob);

// Decodes the store of `prop_key` into `loaded` when it is still lazy; the
// lazy entry is removed only after the store decoded, so a store that cannot
// be decoded stays lazy and fails every use alike. A key in neither map is no
// error; a key already loaded keeps its loaded store.
Status materialize_lazy_vector_store(std::optional<ByteSpan> blob, VectorStoreMap& loaded, LazyVectorStores& lazy,
                                     uint32_t prop_key);

}  // namespace morvid
