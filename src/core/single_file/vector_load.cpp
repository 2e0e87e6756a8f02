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
  LazyVectorStoreMap one;
  one.emplace(prop_key, VectorStoreEntry{it->second.offset, it->second.length});
  lazy.erase(it);
  return materialize_vector_store_entry(blob, loaded, one, prop_key);
}

}  // namespace morvid
