#include "core/db/options.h"

#include "core/header.h"
#include "core/pager.h"
#include "platform/fs.h"
#include "util/limits.h"

namespace morvid {

Status validate_open_options(const SingleFileOpenOptions& options) {
  const uint64_t page_size = options.page_size.value_or(kDefaultPageSize);
  if (!is_valid_page_size(page_size)) {
    return fail(DbError::Kind::InvalidQuery,
                "Invalid page size: " + std::to_string(page_size) + ". Must be power of 2 between 4KB and 64KB");
  }
  // The replication paths name files and folders as the database path does:
  // cut at a NUL byte, they would name others.
  for (const auto& path : {options.replication_sidecar_path, options.replication_source_db_path,
                           options.replication_source_sidecar_path}) {
    if (path) MORVID_TRY(refuse_nul_in_path(*path));
  }
  return check_wal_size(options.wal_size.value_or(kDefaultWalSize), page_size);
}

Status check_wal_size(uint64_t wal_size, uint64_t page_size) {
  const uint64_t log_pages = log_page_count_for(wal_size, page_size);
  if (log_pages == 0) return fail(DbError::Kind::InvalidQuery, "Must allocate at least 1 page");
  // The log region is pages 1..W and is never moved, so it must end before
  // the lock-byte range that no page may touch.
  if (log_pages >= kLockByteStart / page_size) {
    return fail(DbError::Kind::InvalidQuery,
                "WAL size " + std::to_string(wal_size) + " reaches the reserved range at 1 GiB");
  }
  return {};
}

std::string non_negative_setting_message(const std::string& setting) { return setting + " must be non-negative"; }

}  // namespace morvid
