#include "core/maintenance/optimize.h"

#include "core/maintenance/checkpoint.h"

namespace morvid {

Status optimize_single_file(DbState& db, const std::optional<CompressionOptions>& compression) {
  MORVID_TRY(refuse_maintenance(db));
  // The checkpoint waits at the log's gate for one under way. Sections
  // stored as they are read in place, except a sparse node-id map: 4 bytes
  // for every id up to the largest, which the checkpoint's compression keeps
  // small and readers then do not read.
  return checkpoint_with_compression(db, compression, OpenTransactions::Refuse, SparseIdMap::Compressed);
}

}  // namespace morvid
