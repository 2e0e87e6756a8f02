#include "backup/backup.h"

#include "core/single_file/db.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace morvid {
namespace {

DbError internal(std::string_view text) { return DbError::make(DbError::Kind::Internal, std::string(text)); }

// Existence as the checks see it: links followed, any failure counts as absent.
bool exists(const std::string& path) { return stat_path(path).has_value(); }

// The second, unforgiving metadata read: whether the path is a file.
Result<bool> is_regular(const std::string& path) {
  PathInfo info = MORVID_TRY(stat_path(path));
  return !info.is_directory;
}

// The path without its last component; empty for a bare file name.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Status ensure_parent_dir(const std::string& path) {
  std::string parent = parent_of(path);
  if (parent.empty() || exists(parent)) return {};
  return create_directories(parent);
}

// Puts a copy of `from` at `target`. A directory standing at the target (a
// real one, not a link to one) is removed with its contents first, since a
// file cannot be renamed over it; anything else there is replaced by the
// rename only once the copy is complete.
Status copy_to_target(const std::string& from, const std::string& target, bool overwrite) {
  if (overwrite && !is_symlink(target)) {
    Result<PathInfo> info = stat_path(target);
    if (info && info->is_directory) MORVID_TRY(remove_all(target));
  }
  return replace_with_copy(from, target);
}

int64_t millis_of_ns(int64_t ns) { return ns < 0 ? 0 : ns / 1000000; }

Result<BackupReport> report_after_copy(const std::string& target) {
  PathInfo info = MORVID_TRY(stat_path(target));
  return BackupReport{target, static_cast<int64_t>(info.size), millis_of_ns(static_cast<int64_t>(wall_clock_ns()))};
}

}  // namespace

std::string with_database_extension(std::string path) {
  if (!path.ends_with(kDatabaseExtension)) path += kDatabaseExtension;
  return path;
}

Result<BackupReport> create_backup(SingleFileDB& db, const std::string& backup_path, bool checkpoint, bool overwrite) {
  const std::string target = with_database_extension(backup_path);
  if (exists(target) && !overwrite) return fail(internal("Backup already exists at path (use overwrite: true)"));
  if (same_file(target, db.path())) return fail(internal("Backup path must differ from the database path"));
  if (checkpoint && !db.read_only()) MORVID_TRY(db.checkpoint());
  MORVID_TRY(ensure_parent_dir(target));
  MORVID_TRY(copy_to_target(db.path(), target, overwrite));
  return report_after_copy(target);
}

Result<BackupReport> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                           bool overwrite) {
  if (!exists(db_path)) return fail(internal("Database not found at path"));
  if (exists(backup_path) && !overwrite) return fail(internal("Backup already exists at path (use overwrite: true)"));
  if (!MORVID_TRY(is_regular(db_path))) return fail(internal("Database path must be a single-file .morvid database"));
  if (same_file(backup_path, db_path)) return fail(internal("Backup path must differ from the database path"));
  MORVID_TRY(ensure_parent_dir(backup_path));
  MORVID_TRY(copy_to_target(db_path, backup_path, overwrite));
  return report_after_copy(backup_path);
}

Result<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite) {
  if (!exists(backup_path)) return fail(internal("Backup not found at path"));
  const std::string target = with_database_extension(restore_path);
  if (exists(target) && !overwrite) {
    return fail(internal("Database already exists at restore path (use overwrite: true)"));
  }
  if (!MORVID_TRY(is_regular(backup_path))) return fail(internal("Backup path must be a single-file .morvid backup"));
  if (same_file(target, backup_path)) return fail(internal("Restore path must differ from the backup path"));
  MORVID_TRY(ensure_parent_dir(target));
  MORVID_TRY(copy_to_target(backup_path, target, overwrite));
  MORVID_TRY(stat_path(target));
  return target;
}

Result<BackupReport> backup_info(const std::string& backup_path) {
  if (!exists(backup_path)) return fail(internal("Backup not found at path"));
  PathInfo info = MORVID_TRY(stat_path(backup_path));
  if (info.is_directory) return fail(internal("Backup path must be a single-file .morvid backup"));
  return BackupReport{backup_path, static_cast<int64_t>(info.size), millis_of_ns(info.mtime_ns)};
}

}  // namespace morvid
