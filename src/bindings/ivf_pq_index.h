// The IvfPqIndex class: an IVF-PQ index object with its own poisoning
// reader-writer lock. Searches, statistics, serialisation, the attributes and
// the repr take it shared; add_training_vectors, insert, delete and clear
// take it exclusive; train trains a copy with the lock let go
// (bindings/index_training.h).
#pragma once

#include <cstdint>

#include "bindings/instance.h"
#include "bindings/manifest_cache.h"
#include "bindings/poison_lock.h"
#include "vector/ivf_pq/index.h"

namespace morvid::py {

struct IvfPqIndex {
  explicit IvfPqIndex(IvfPqIndexState s) : state(std::move(s)) {}

  // Changed through shared borrows of the object: the lock guards the state.
  mutable PoisonLock lock;
  // Bodies run under the lock held exclusive (so a training done aside can
  // tell whether the index changed meanwhile).
  mutable uint64_t writes = 0;
  // The manifest of the last search, parsed (guarded by the interpreter lock).
  mutable ManifestCache manifests;
  mutable IvfPqIndexState state;
};
MORVID_PY_CLASS(IvfPqIndex);

}  // namespace morvid::py
