// The IvfIndex class: an IVF index object with its own poisoning
// reader-writer lock. Searches, statistics, serialisation, the attributes and
// the repr take it shared; add_training_vectors, insert, delete and clear
// take it exclusive; train trains a copy with the lock let go
// (bindings/index_training.h).
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/instance.h"
#include "bindings/manifest_cache.h"
#include "bindings/poison_lock.h"
#include "vector/ivf/index.h"
#include "vector/ivf/search.h"

namespace morvid::py {

struct IvfIndex {
  explicit IvfIndex(IvfIndexState s) : state(std::move(s)) {}

  // Changed through shared borrows of the object: the lock guards the state.
  mutable PoisonLock lock;
  // Bodies run under the lock held exclusive (so a training done aside can
  // tell whether the index changed meanwhile).
  mutable uint64_t writes = 0;
  // The manifest of the last search, parsed (guarded by the interpreter lock).
  mutable ManifestCache manifests;
  // The listed vectors copied out of that manifest in list order, built by
  // the search that parsed the manifest (the parse costs far more than the
  // copy), else at the second search with the same index version (so that
  // searches between inserts do not pay for a copy they use once).
  struct KeptRows {
    uint64_t manifest_generation = 0;
    uint64_t index_version = 0;
    bool seen = false;
    std::optional<ListRows> rows;
  };
  mutable KeptRows kept_rows;
  mutable IvfIndexState state;
};
MORVID_PY_CLASS(IvfIndex);

}  // namespace morvid::py
