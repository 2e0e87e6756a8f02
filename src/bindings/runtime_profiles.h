// The runtime-profile presets: ready-made open settings with an optional
// close-time checkpoint threshold. Settings a preset does not name stay
// unset, so the open's defaults apply to them.
#pragma once

#include "bindings/types/runtime_profile.h"

namespace morvid::py {

RuntimeProfile recommended_safe_profile();
RuntimeProfile recommended_balanced_profile();
RuntimeProfile recommended_reopen_heavy_profile();

}  // namespace morvid::py
