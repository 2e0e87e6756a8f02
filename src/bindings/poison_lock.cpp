#include "bindings/poison_lock.h"

namespace morvid::py {

std::unexpected<PyErrorSet> raise_poisoned() {
  return raise_runtime_error("poisoned lock: another task failed inside");
}

}  // namespace morvid::py
