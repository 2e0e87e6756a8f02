/*
 * Builds the three preset RuntimeProfiles, each from one Preset. make_profile fixes the settings
 * all presets share: writable, created if missing, no MVCC, a 2 ms group-commit window and
 * replication disabled. It copies the remaining settings from the Preset.
 */
#include "bindings/runtime_profiles.h"

#include <cstdint>
#include <optional>

namespace morvid::py {
namespace {

struct Preset {
  std::optional<uint32_t> wal_size;
  double checkpoint_threshold;
  bool group_commit_enabled;
  uint8_t sync_mode;
  std::optional<double> close_threshold;
};

RuntimeProfile make_profile(const Preset& preset) {
  OpenOptions o;
  o.read_only = false;
  o.create_if_missing = true;
  o.mvcc = false;
  o.wal_size = preset.wal_size;
  o.checkpoint_threshold = preset.checkpoint_threshold;
  o.group_commit_enabled = preset.group_commit_enabled;
  o.group_commit_window_ms = 2;
  o.sync_mode = SyncMode{preset.sync_mode};
  o.replication_role = "disabled";
  return RuntimeProfile{std::move(o), preset.close_threshold};
}

}  // namespace

RuntimeProfile recommended_safe_profile() {
  // No WAL size is given, so the open's default applies; group commit is off and sync is full.
  return make_profile({std::nullopt, 0.5, false, SyncMode::kFull, std::nullopt});
}

RuntimeProfile recommended_balanced_profile() {
  return make_profile({67108864u, 0.5, true, SyncMode::kNormal, std::nullopt});
}

RuntimeProfile recommended_reopen_heavy_profile() {
  return make_profile({16777216u, 0.2, true, SyncMode::kNormal, 0.2});
}

}  // namespace morvid::py
