#include "backup/backup.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/single_file/db.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/regular_file.h"
#include "platform/temp_name.h"

namespace morvid {
namespace {

// Existence as the checks see it: links followed, any failure counts as absent.
bool exists(const std::string& path) { return stat_path(path).has_value(); }

// The second, unforgiving metadata read: whether the path is a regular
// file. A FIFO or a device is refused like a directory: it would block the
// copy or feed it without end.
Result<bool> is_regular(const std::string& path) {
  PathInfo info = MORVID_TRY(stat_path(path));
  return info.is_regular;
}

// The checks of a target's text, before any file is looked at. A target
// that ends with a separator names a folder: the extension rule would make
// it a hidden file ".morvid" inside.
Status check_target_text(const std::string& target, std::string_view role) {
  MORVID_TRY(refuse_nul_in_path(target));
  if (!target.ends_with('/')) return {};
  return fail(DbError::Kind::InvalidPath, std::string(role) + " path must name a file, not a folder (it ends with '/')");
}

// A target in the way is a state of the file system, not a fault of ours;
// the advice is in the caller's terms.
DbError already_exists(std::string_view what) { return DbError::io(std::string(what) + " (use overwrite=True)"); }

// The path without its last component; empty for a bare file name.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates the missing directories above `path` and flushes the directory
// that holds each new one, top down: the copy's own directory is flushed
// after its rename, so a returned backup keeps its whole path through a
// power loss.
Status ensure_parent_dir(const std::string& path) {
  std::string parent = parent_of(path);
  if (parent.empty() || exists(parent)) return {};
  std::vector<std::string> missing;  // deepest first
  for (std::string dir = parent; !dir.empty() && !exists(dir); dir = parent_of(dir)) missing.push_back(dir);
  MORVID_TRY(create_directories(parent));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string holder = parent_of(*it);
    MORVID_TRY(sync_directory(holder.empty() ? "." : holder));
  }
  return {};
}

// What an operation calls the two ends of its copy, for its refusals.
struct Roles {
  std::string_view target;  // "Backup" or "Restore"
  std::string_view source;  // "database" or "backup"
};
constexpr Roles kBackup{"Backup", "database"};
constexpr Roles kRestore{"Restore", "backup"};

DbError refusal(const Roles& roles, std::string_view what) {
  std::string text(roles.target);
  text += " path ";
  text += what;
  return DbError::make(DbError::Kind::Internal, std::move(text));
}

// Whether a database is open on the file at `path`: a writer, or (with
// `readers`) a read-only handle. A file that cannot be opened has none we
// could see.
bool database_open_on(const std::string& path, bool readers) {
  Result<File> file = File::open(path, OpenMode::ReadOnly);
  if (!file) return false;
  if (database_has_writer(*file).value_or(false)) return true;
  return readers && database_has_readers(*file).value_or(false);
}

// A directory about to be removed with its contents must not hold the
// source or a database that is open (its removal would destroy what the
// copy reads, or pull a file from under its database). Links inside are not
// followed: removing a link leaves what it points to.
Status check_directory_removal(const std::string& dir, const PathInfo& source, const Roles& roles) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  fsys::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = it->path().string();
    Result<PathInfo> info = stat_path(path);
    if (info && same_identity(*info, source)) {
      return fail(refusal(roles, std::string("is a directory that holds the ") + std::string(roles.source)));
    }
    if (database_open_on(path, true)) return fail(refusal(roles, "is a directory that holds an open database"));
  }
  if (ec) return fail(DbError::io(ec.value()));
  return {};
}

// The checks before anything at the target changes: the target is not the
// source, a directory to be removed holds neither the source nor an open
// database, and a file to be replaced is no database open for writing (its
// writer would go on with the old file and lose every later commit at close).
Status check_target(const std::string& target, const PathInfo& source, bool overwrite, const Roles& roles) {
  Result<PathInfo> there = stat_path(target);
  if (!there) return {};
  if (same_identity(*there, source)) {
    return fail(refusal(roles, std::string("must differ from the ") + std::string(roles.source) + " path"));
  }
  if (!overwrite || is_symlink(target)) return {};
  if (there->is_directory) return check_directory_removal(target, source, roles);
  if (database_open_on(target, false)) return fail(refusal(roles, "is a database open for writing"));
  return {};
}

// Puts a copy of the file open as `from` at `target`. A directory standing
// at the target (a real one, not a link to one) is removed with its contents
// first, since a file cannot be renamed over it; anything else there is
// replaced by the rename only once the copy is complete. Temporary files
// that killed copies to the same target left behind are removed first.
Status copy_to_target(const File& from, const std::string& target, bool overwrite) {
  sweep_stale_temps(target);
  if (overwrite && !is_symlink(target)) {
    Result<PathInfo> info = stat_path(target);
    if (info && info->is_directory) MORVID_TRY(remove_all(target));
  }
  return replace_with_copy(from.fd(), target);
}

constexpr std::string_view kBackupNotRegular = "Backup path must be a single-file .morvid backup";

int64_t millis_of_ns(int64_t ns) { return ns < 0 ? 0 : ns / 1000000; }

Result<BackupReport> report_after_copy(const std::string& target) {
  PathInfo info = MORVID_TRY(stat_path(target));
  return BackupReport{target, static_cast<int64_t>(info.size), millis_of_ns(static_cast<int64_t>(wall_clock_ns()))};
}

// Copies a file given by path: opened once, so the checks and the copy see
// the same file, which is still a regular one.
Status copy_file_at(const std::string& from, const std::string& target, bool overwrite, const Roles& roles,
                    std::string_view not_regular) {
  Result<File> opened = open_regular_file(from);
  if (!opened) {
    // Something else than a regular file put at the name since it was checked.
    if (opened.error().os_code() == EISDIR || opened.error().text() == kNotARegularFile) {
      return internal_error(std::string(not_regular));
    }
    return fail(std::move(opened).error());
  }
  const File& source = *opened;
  PathInfo identity = MORVID_TRY(stat_handle(source.fd()));
  MORVID_TRY(check_target(target, identity, overwrite, roles));
  MORVID_TRY(ensure_parent_dir(target));
  return copy_to_target(source, target, overwrite);
}

}  // namespace

std::string with_database_extension(std::string path) {
  if (!path.ends_with(kDatabaseExtension)) path += kDatabaseExtension;
  return path;
}

Result<BackupReport> create_backup(SingleFileDB& db, const std::string& backup_path, bool checkpoint, bool overwrite) {
  MORVID_TRY(check_target_text(backup_path, "backup"));
  const std::string target = with_database_extension(backup_path);
  if (exists(target) && !overwrite) return fail(already_exists("Backup already exists at path"));
  // The database's own file, through its open handle: the text it was opened
  // with may name another file by now.
  File source = MORVID_TRY(db.open_file_for_reading());
  PathInfo identity = MORVID_TRY(stat_handle(source.fd()));
  MORVID_TRY(check_target(target, identity, overwrite, kBackup));
  if (checkpoint && !db.read_only()) MORVID_TRY(db.checkpoint());
  MORVID_TRY(ensure_parent_dir(target));
  MORVID_TRY(copy_to_target(source, target, overwrite));
  return report_after_copy(target);
}

Result<BackupReport> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                           bool overwrite) {
  MORVID_TRY(refuse_nul_in_path(db_path));
  MORVID_TRY(check_target_text(backup_path, "backup"));
  if (!exists(db_path)) return internal_error("Database not found at path");
  if (exists(backup_path) && !overwrite) return fail(already_exists("Backup already exists at path"));
  constexpr std::string_view kNotRegular = "Database path must be a single-file .morvid database";
  if (!MORVID_TRY(is_regular(db_path))) return internal_error(std::string(kNotRegular));
  MORVID_TRY(copy_file_at(db_path, backup_path, overwrite, kBackup, kNotRegular));
  return report_after_copy(backup_path);
}

Result<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite) {
  MORVID_TRY(refuse_nul_in_path(backup_path));
  MORVID_TRY(check_target_text(restore_path, "restore"));
  if (!exists(backup_path)) return internal_error("Backup not found at path");
  const std::string target = with_database_extension(restore_path);
  if (exists(target) && !overwrite) return fail(already_exists("Database already exists at restore path"));
  if (!MORVID_TRY(is_regular(backup_path))) return internal_error(std::string(kBackupNotRegular));
  MORVID_TRY(copy_file_at(backup_path, target, overwrite, kRestore, kBackupNotRegular));
  MORVID_TRY(stat_path(target));
  return target;
}

Result<BackupReport> backup_info(const std::string& backup_path) {
  MORVID_TRY(refuse_nul_in_path(backup_path));
  if (!exists(backup_path)) return internal_error("Backup not found at path");
  PathInfo info = MORVID_TRY(stat_path(backup_path));
  if (!info.is_regular) return internal_error(std::string(kBackupNotRegular));
  return BackupReport{backup_path, static_cast<int64_t>(info.size), millis_of_ns(info.mtime_ns)};
}

}  // namespace morvid
