// The option and result classes of backup and restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/instance.h"

namespace morvid::py {

// Each option is an optional bool, so an unset value stays distinct from false.
struct BackupOptions {
  std::optional<bool> checkpoint;
  std::optional<bool> overwrite;
};
MORVID_PY_CLASS(BackupOptions);

struct RestoreOptions {
  std::optional<bool> overwrite;
};
MORVID_PY_CLASS(RestoreOptions);

struct OfflineBackupOptions {
  std::optional<bool> overwrite;
};
MORVID_PY_CLASS(OfflineBackupOptions);

// A plain result record; size and timestamp start at zero until filled.
struct BackupResult {
  std::string path;
  int64_t size = 0;
  int64_t timestamp = 0;
  std::string type;
};
MORVID_PY_CLASS(BackupResult);

}  // namespace morvid::py
