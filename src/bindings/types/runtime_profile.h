// RuntimeProfile: open-time options paired with an optional close-time
// checkpoint threshold. Made only by the preset functions.
#pragma once

#include <optional>

#include "bindings/instance.h"
#include "bindings/types/open_options.h"

namespace morvid::py {

struct RuntimeProfile {
  OpenOptions open_options;
  std::optional<double> close_checkpoint_if_wal_usage_at_least;
};
MORVID_PY_CLASS(RuntimeProfile);

}  // namespace morvid::py
