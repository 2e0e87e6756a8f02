// A vector store still held in the snapshot, not yet decoded.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace morvid {

// Where the store's bytes lie in section 28. (vector/store_sections.h has the
// same record, but that header cannot share a translation unit with the
// snapshot reader's; single_file/vector_load.h bridges the two.)
struct LazyVectorStore {
  uint64_t offset = 0;
  uint64_t length = 0;
};
using LazyVectorStores = std::unordered_map<uint32_t, LazyVectorStore>;

}  // namespace morvid
