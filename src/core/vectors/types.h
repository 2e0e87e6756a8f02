// The records a vector store is made of: its configuration, fragments, row
// groups and vector locations. The store itself (VectorManifest) and its
// operations are in store.h.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vectors/distance.h"

namespace morvid {

inline constexpr uint64_t kDefaultRowGroupSize = 1024;
inline constexpr uint64_t kDefaultFragmentTargetSize = 100000;

struct VectorStoreConfig {
  uint64_t dimensions = 0;  // length of every vector of the store
  DistanceMetric metric = DistanceMetric::Cosine;  // what the store is meant for; no store operation reads it
  uint64_t row_group_size = kDefaultRowGroupSize;  // vectors per row group
  uint64_t fragment_target_size = kDefaultFragmentTargetSize;  // vectors after which a fragment is sealed
  bool normalize_on_insert = true;

  bool operator==(const VectorStoreConfig&) const = default;
};

// The configuration of every store the system creates on demand (the commit,
// the log replay, the rebuild from vector properties): only the dimensions vary.
inline VectorStoreConfig default_vector_store_config(uint64_t dimensions) {
  VectorStoreConfig c;
  c.dimensions = dimensions;
  return c;
}

enum class FragmentState : uint8_t { Active = 0, Sealed = 1 };

struct RowGroup {
  uint64_t id = 0;     // position in its fragment when it was created
  uint64_t count = 0;  // vectors in the group
  std::vector<float> data;  // count x dimensions floats, vector after vector

  bool operator==(const RowGroup&) const = default;
};

struct Fragment {
  uint64_t id = 0;
  FragmentState state = FragmentState::Active;
  std::vector<RowGroup> row_groups;
  uint64_t total_vectors = 0;  // vectors ever appended; never decremented
  // Bit b of word w (least significant first) set: local index 32w + b is deleted.
  std::vector<uint32_t> deletion_bitmap;
  uint64_t deleted_count = 0;

  bool operator==(const Fragment&) const = default;
  // Whether the deletion bit of a local index is set; a word beyond the
  // bitmap means not deleted.
  bool is_deleted(uint64_t local_index) const {
    const uint64_t word = local_index / 32;
    return word < deletion_bitmap.size() && (deletion_bitmap[word] >> (local_index % 32)) & 1u;
  }
};

struct VectorLocation {
  uint64_t fragment_id = 0;
  uint64_t local_index = 0;  // row-group index x row_group_size + row within the group

  bool operator==(const VectorLocation&) const = default;
};

}  // namespace morvid
