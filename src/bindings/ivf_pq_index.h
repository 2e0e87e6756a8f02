// The IvfPqIndex class: an IVF-PQ index object with its own poisoning
// reader-writer lock. Searches, statistics, serialisation, the attributes and
// the repr take it shared; add_training_vectors, train, insert, delete and
// clear take it exclusive.
#pragma once

#include "bindings/instance.h"
#include "bindings/manifest_cache.h"
#include "bindings/poison_lock.h"
#include "vector/ivf_pq/index.h"

namespace morvid::py {

struct IvfPqIndex {
  explicit IvfPqIndex(IvfPqIndexState s) : state(std::move(s)) {}

  // Changed through shared borrows of the object: the lock guards the state.
  mutable PoisonLock lock;
  // The manifest of the last search, parsed (guarded by the interpreter lock).
  mutable ManifestCache manifests;
  mutable IvfPqIndexState state;
};
MORVID_PY_CLASS(IvfPqIndex);

}  // namespace morvid::py
