/*
 * Reports the highest epoch known for a database path by reading two sources, page 0 of the file
 * and the manifest of its default sidecar; a source that cannot be opened or decoded is skipped,
 * leaving zero epoch and no flags.
 */
#include "replication/epoch_reached.h"

#include <algorithm>
#include <filesystem>

#include "core/header.h"
#include "platform/regular_file.h"
#include "replication/manifest.h"
#include "replication/sidecar_files.h"

namespace morvid {

EpochsReached epochs_reached_at(const std::string& db_path) {
  EpochsReached out;
  if (Result<File> file = open_regular_file(db_path, AtLink::Refuse)) {
    // A recorded epoch past the last one is damage, carried nowhere.
    Result<DbHeader> h = read_file_header(*file);
    // An out-of-range epoch discards the header's flags as well.
    if (h && h->primary_epoch_reached <= kMaxReplicationEpoch) out = {h->primary_epoch_reached, h->primary_epoch_flags};
  }
  const std::string manifest = (std::filesystem::path(default_sidecar_path(db_path)) / "manifest.json").string();
  if (Result<ReplicationManifest> m = decode_manifest_envelope(manifest)) {
    // The larger wins, so a restored file older than its sidecar still reports the sidecar's
    // epoch.
    out.epoch = std::max(out.epoch, m->epoch);
    if (!m->epoch_starts.empty()) out.flags |= kEpochHistoryCut;
  }
  return out;
}

}  // namespace morvid
