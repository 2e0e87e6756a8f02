#include "core/single_file/vector_load.h"

#include "vector/store_sections.h"

namespace morvid {

Result<LazyVectorStores> load_lazy_vector_stores(std::optional<ByteSpan> index, std::optional<ByteSpan> blob) {
  auto entries = MORVID_TRY(load_vector_store_sections(index, blob));
  LazyVectorStores lazy;
  lazy.reserve(entries.size());
  for (const auto& [key, entry] : entries) lazy.emplace(key, LazyVectorStore{entry.offset, entry.length});
  return lazy;
}

Status materialize_lazy_vector_store(std::optional<ByteSpan> blob, VectorStoreMap& loaded, LazyVectorStores& lazy,
                                     uint32_t prop_key) {
  auto it = lazy.find(prop_key);
  if (it == lazy.end()) return {};
  // Decode first: the lazy entry is the only trace of a saved store, so it
  // leaves only once the store is decoded. An undecodable store keeps failing
  // every later use, and no checkpoint writes a snapshot without it.
  auto store = deserialize_vector_store(blob, prop_key, VectorStoreEntry{it->second.offset, it->second.length});
  if (!store) return fail(std::move(store).error());
  loaded.try_emplace(prop_key, std::move(*store));  // a store loaded meanwhile wins
  lazy.erase(it);
  return {};
}

}  // namespace morvid
