// The IvfIndex class: an IVF index object with its own poisoning
// reader-writer lock. Searches, statistics, serialisation, the attributes and
// the repr take it shared; add_training_vectors, train, insert, delete and
// clear take it exclusive.
#pragma once

#include "bindings/instance.h"
#include "bindings/manifest_cache.h"
#include "bindings/poison_lock.h"
#include "vector/ivf/index.h"

namespace morvid::py {

struct IvfIndex {
  explicit IvfIndex(IvfIndexState s) : state(std::move(s)) {}

  // Changed through shared borrows of the object: the lock guards the state.
  mutable PoisonLock lock;
  // The manifest of the last search, parsed (guarded by the interpreter lock).
  mutable ManifestCache manifests;
  mutable IvfIndexState state;
};
MORVID_PY_CLASS(IvfIndex);

}  // namespace morvid::py
