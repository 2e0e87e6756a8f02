// SyncMode and SnapshotParseMode: enumeration objects that carry one code and
// are made only through their named static constructors.
#pragma once

#include <cstdint>

#include "bindings/instance.h"

namespace morvid::py {

struct SyncMode {
  static constexpr uint8_t kFull = 0;
  static constexpr uint8_t kNormal = 1;
  static constexpr uint8_t kOff = 2;
  uint8_t code = kFull;
};
MORVID_PY_CLASS(SyncMode);

struct SnapshotParseMode {
  static constexpr uint8_t kStrict = 0;
  static constexpr uint8_t kSalvage = 1;
  uint8_t code = kStrict;
};
MORVID_PY_CLASS(SnapshotParseMode);

}  // namespace morvid::py
