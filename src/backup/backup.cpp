#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/header.h"
#include "core/single_file/db.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/name_destination.h"
#include "platform/name_folder.h"
#include "platform/regular_file.h"
#include "platform/replaceable_target.h"
#include "replication/epoch_reached.h"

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
  if (Status created = create_directories(parent); !created) return fail(cannot_create(parent, created.error()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string holder = parent_of(*it);
    if (holder.empty()) holder = ".";
    if (Status synced = sync_directory(holder); !synced) return fail(cannot_write(holder, synced.error()));
  }
  return {};
}

// What an operation calls the two ends of its copy, for its refusals.
struct Roles {
  std::string_view target;   // "Backup" or "Restore"
  std::string_view source;   // "database" or "backup"
  std::string_view exists;   // the refusal of a target in the way without overwrite
  std::string_view options;  // the options class that holds overwrite
};
constexpr Roles kBackup{"Backup", "database", "Backup already exists at path", "BackupOptions"};
constexpr Roles kOfflineBackup{"Backup", "database", "Backup already exists at path", "OfflineBackupOptions"};
constexpr Roles kRestore{"Restore", "backup", "Database already exists at restore path", "RestoreOptions"};

// A target in the way is a state of the file system, not a fault of ours;
// the advice is in the caller's terms.
DbError already_exists(const Roles& roles, const std::string& target) {
  return DbError::io(std::string(roles.exists) + " '" + target + "' (use " + std::string(roles.options) +
                     "(overwrite=True))");
}

// Refusals of what the caller named; nothing has been changed when they come.
std::unexpected<DbError> refused(std::string text) { return fail(DbError::Kind::InvalidPath, std::move(text)); }

DbError refusal(const Roles& roles, std::string_view what) {
  std::string text(roles.target);
  text += " path ";
  text += what;
  return DbError::make(DbError::Kind::InvalidPath, std::move(text));
}

// Whether a database holds the regular file at the name open for writing. A
// file that cannot be opened (or is no regular file by now) has none we
// could see; the open never waits on a FIFO put there meanwhile.
bool database_writer_on(const NameFolder& at) {
  Result<File> file = open_regular_file_at(at);
  return file && database_has_writer(*file).value_or(false);
}

// A database open for writing changes its file under a copy (commits,
// checkpoints), which may then hold parts of several states and not open:
// such a database is copied through its open Database.
Status refuse_open_for_writing(const File& source, const std::string& path) {
  if (!database_has_writer(source).value_or(false)) return {};
  return refused("Database path '" + path + "' is a database open for writing (use create_backup for an open "
                 "database)");
}

// The target of a copy, and its folder opened once while it exists: every
// later look at the target, the copy's temporary file, its rename and the
// folder's flush go through that folder (name_folder.h), so another process
// that renames a folder on the way, or swaps it for a link, sends none of
// them elsewhere. A folder still missing is opened once it is created.
struct Target {
  std::string given;  // as the caller named it, before the extension
  std::string path;   // the file written
  NameFolder at;      // `path`'s folder and last part; none while the folder is missing
};

Result<Target> open_target(const std::string& given, const std::string& path) {
  Target t{given, path, {}};
  Result<NameFolder> at = NameFolder::open(path);
  if (at) {
    t.at = std::move(*at);
  } else if (at.error().os_code() != ENOENT) {
    return fail(cannot_create(given, at.error()));
  }
  return t;
}

// A name that leads to one of the program's own descriptors (/dev/stdout,
// "stdout" in /dev, /dev/fd/./1, ...) stands for the descriptor: the file
// behind it belongs to whoever opened it, and the name itself (a link on a
// writable /dev) is no file of the caller's.
DbError descriptor_refusal(const std::string& name, const NameDestination& there, const Roles& roles) {
  return refusal(roles, "'" + name + "' names descriptor " + std::to_string(there.descriptor) +
                            " of this program, not a file to write a copy to");
}

// The look at the target. Only a regular file, or a link leading to one or
// to nothing, is ever replaced: anything else standing there is refused
// with its own reason, whatever `overwrite` says (asking for overwrite=True
// would not help). The name as the caller gave it, before the extension
// was added, is looked at too: a name of a descriptor is refused rather
// than given the extension beside it (/dev/stdout.morvid in /dev). A
// folder still missing holds nothing yet.
Status check_target_in_the_way(const Target& t, bool overwrite, const Roles& roles) {
  if (!t.at.is_open()) return {};
  if (t.path != t.given) {
    const NameFolder given = t.at.beside(split_name(t.given).second);
    Result<NameDestination> there = where_name_leads(given);
    if (!there) return fail(cannot_create(t.given, there.error()));
    if (there->leads == Destination::Descriptor) return fail(descriptor_refusal(t.given, *there, roles));
  }
  Result<NameDestination> there = where_name_leads(t.at);
  if (!there) return fail(cannot_create(t.path, there.error()));
  if (there->leads == Destination::Descriptor) return fail(descriptor_refusal(t.path, *there, roles));
  if (!replaceable(*there)) return fail(unreplaceable(t.path, roles.target, *there));
  if (there->leads != Destination::Nothing && !overwrite) return fail(already_exists(roles, t.path));
  return {};
}

// The checks once the source is open, before anything is written: the
// target is not the source, and a file to be replaced is no database open
// for writing (its writer would go on with the old file and lose every
// later commit at close).
Status check_target(const Target& t, const PathInfo& source, bool overwrite, const Roles& roles) {
  if (!t.at.is_open()) return {};
  struct stat there;
  if (::fstatat(t.at.fd(), t.at.name().c_str(), &there, 0) != 0) return {};
  if (static_cast<uint64_t>(there.st_dev) == source.device && static_cast<uint64_t>(there.st_ino) == source.inode) {
    return fail(refusal(roles, std::string("must differ from the ") + std::string(roles.source) + " path"));
  }
  struct stat name;
  if (!overwrite || ::fstatat(t.at.fd(), t.at.name().c_str(), &name, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(name.st_mode)) {
    return {};
  }
  if (database_writer_on(t.at)) return fail(refusal(roles, "is a database open for writing"));
  return {};
}

// Creates the target's folder when it is missing, opens it, and looks at
// the target there as before.
Status open_missing_folder(Target& t, const PathInfo& source, bool overwrite, const Roles& roles) {
  if (t.at.is_open()) return {};
  MORVID_TRY(ensure_parent_dir(t.path));
  Result<NameFolder> at = NameFolder::open(t.path);
  if (!at) return fail(cannot_create(t.path, at.error()));
  t.at = std::move(*at);
  MORVID_TRY(check_target_in_the_way(t, overwrite, roles));
  return check_target(t, source, overwrite, roles);
}

// Puts a copy of the file open as `from` at the target, replacing what
// stands there only once the copy is complete, and only as
// check_target_in_the_way allows. Without overwrite, whatever came to stand
// at the target since the first look is kept and the copy dropped: two
// copies to one name never both succeed.
Status copy_to_target(const File& from, const Target& t, bool overwrite, const Roles& roles,
                      const CopyAmend& amend = {}) {
  Status copied = replace_with_copy(from.fd(), t.at, roles.target, overwrite, amend);
  if (!copied && !overwrite && copied.error().os_code() == EEXIST) return fail(already_exists(roles, t.path));
  return copied;
}

constexpr std::string_view kBackupNotRegular = "Backup path must be a single-file .morvid backup";

// A backup is a database file: anything else (an export, a file of another
// program) would be reported as a backup, or restored into a file no open
// accepts. Its header page tells: the magic, the header's checksum, a page
// size, and a length that holds every page the header describes.
Status check_backup_is_database(const File& file, const std::string& path) {
  Result<DbHeader> header = read_file_header(file);
  if (header) return {};
  return refused(std::string(kBackupNotRegular) + ": '" + path + "' is not a database file (" +
                 header.error().message() + ")");
}

int64_t millis_of_ns(int64_t ns) { return ns < 0 ? 0 : ns / 1000000; }

Result<BackupReport> report_after_copy(const Target& target) {
  struct stat st;
  if (::fstatat(target.at.fd(), target.at.name().c_str(), &st, 0) != 0) {
    return fail(cannot_read(target.path, DbError::io(errno)));
  }
  return BackupReport{target.path, static_cast<int64_t>(st.st_size),
                      millis_of_ns(static_cast<int64_t>(wall_clock_ns()))};
}

// Opens a source given by path once, so that the checks and the copy see the
// same file, which is still a regular one.
Result<File> open_source(const std::string& from, std::string_view not_regular) {
  Result<File> opened = open_regular_file(from);
  if (opened) return opened;
  // Something else than a regular file put at the name since it was checked.
  if (opened.error().os_code() == EISDIR || opened.error().text() == kNotARegularFile) {
    return refused(std::string(not_regular));
  }
  return fail(std::move(opened).error());
}

Status copy_file_at(const File& source, Target& target, bool overwrite, const Roles& roles,
                    const CopyAmend& amend = {}) {
  PathInfo identity = MORVID_TRY(stat_handle(source.fd()));
  MORVID_TRY(check_target(target, identity, overwrite, roles));
  MORVID_TRY(open_missing_folder(target, identity, overwrite, roles));
  return copy_to_target(source, target, overwrite, roles, amend);
}

// A restored file records the replication epochs that the database it
// replaces reached (epoch_reached.h), and one more, which the restore
// begins: its log may have moved on after the backup was taken, and the
// next open goes on in an epoch above every one whose tokens went out,
// whether it finds the old log (which then lies behind the recorded epoch,
// and the open looks for what the restored file still holds) or begins a
// new one. It also records that its history left frames out: the commits
// the restore dropped had tokens.
CopyAmend carry_epochs_reached(const EpochsReached& reached, const std::string& target) {
  if (reached.epoch == 0 && reached.flags == 0) return {};
  const uint64_t begun = reached.epoch == UINT64_MAX ? reached.epoch : reached.epoch + 1;
  return [reached, begun, target](int fd) -> Status {
    File copy = MORVID_TRY(File::duplicate_for_writing(fd, target));
    return raise_primary_epoch_reached(copy, begun, reached.flags | kEpochHistoryCut);
  };
}

// A primary open of a restored file begins an epoch above every one the
// file records (those of the database it replaces, the one the restore
// begins, the backup's own): a restore after which none is left would hand
// back a database no primary can open, and is refused before anything is
// written.
Status check_epoch_left(const File& backup, const EpochsReached& replaced, const std::string& target) {
  uint64_t recorded = 0;
  if (Result<DbHeader> h = read_file_header(backup)) {
    // A recorded epoch past the last one is damage, which the copy drops.
    if (h->primary_epoch_reached <= kMaxReplicationEpoch) recorded = h->primary_epoch_reached;
    if (h->primary_epoch <= kMaxReplicationEpoch) recorded = std::max(recorded, h->primary_epoch);
  }
  if (replaced.epoch != 0 || replaced.flags != 0) {
    recorded = std::max(recorded, replaced.epoch == UINT64_MAX ? replaced.epoch : replaced.epoch + 1);
  }
  if (recorded < kMaxReplicationEpoch) return {};
  return fail(DbError::Kind::InvalidReplication,
              beyond_last_epoch("epoch " + std::to_string(kMaxReplicationEpoch + 1) + ", which the next primary open of '" +
                                target + "' would begin after this restore,") +
                  "; nothing was restored");
}

}  // namespace

std::string with_database_extension(std::string path) {
  if (!path.ends_with(kDatabaseExtension)) path += kDatabaseExtension;
  return path;
}

Result<BackupReport> create_backup(SingleFileDB& db, const std::string& backup_path, bool checkpoint, bool overwrite) {
  MORVID_TRY(check_target_text(backup_path, "backup"));
  Target target = MORVID_TRY(open_target(backup_path, with_database_extension(backup_path)));
  MORVID_TRY(check_target_in_the_way(target, overwrite, kBackup));
  // The database's own file, through its open handle: the text it was opened
  // with may name another file by now.
  File source = MORVID_TRY(db.open_file_for_reading());
  PathInfo identity = MORVID_TRY(stat_handle(source.fd()));
  MORVID_TRY(check_target(target, identity, overwrite, kBackup));
  if (checkpoint && !db.read_only()) MORVID_TRY(db.checkpoint());
  MORVID_TRY(open_missing_folder(target, identity, overwrite, kBackup));
  // Other threads go on while the copy runs (the module lets the interpreter
  // lock go): a commit or a checkpoint rewriting the file meanwhile would
  // leave the copy part of one state and part of another.
  MORVID_TRY(db.with_log_gate_held([&] { return copy_to_target(source, target, overwrite, kBackup); }));
  return report_after_copy(target);
}

Result<BackupReport> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                           bool overwrite) {
  MORVID_TRY(refuse_nul_in_path(db_path));
  MORVID_TRY(check_target_text(backup_path, "backup"));
  if (!exists(db_path)) return refused("Database not found at path '" + db_path + "'");
  Target target = MORVID_TRY(open_target(backup_path, backup_path));
  MORVID_TRY(check_target_in_the_way(target, overwrite, kOfflineBackup));
  constexpr std::string_view kNotRegular = "Database path must be a single-file .morvid database";
  if (!MORVID_TRY(is_regular(db_path))) return refused(std::string(kNotRegular));
  const File source = MORVID_TRY(open_source(db_path, kNotRegular));
  MORVID_TRY(refuse_open_for_writing(source, db_path));
  // Asked again once copied: a writer that opened it meanwhile drops the copy.
  MORVID_TRY(copy_file_at(source, target, overwrite, kOfflineBackup,
                          [&](int) { return refuse_open_for_writing(source, db_path); }));
  return report_after_copy(target);
}

Result<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite) {
  MORVID_TRY(refuse_nul_in_path(backup_path));
  MORVID_TRY(check_target_text(restore_path, "restore"));
  if (!exists(backup_path)) return refused("Backup not found at path '" + backup_path + "'");
  Target target = MORVID_TRY(open_target(restore_path, with_database_extension(restore_path)));
  MORVID_TRY(check_target_in_the_way(target, overwrite, kRestore));
  if (!MORVID_TRY(is_regular(backup_path))) return refused(std::string(kBackupNotRegular));
  const File source = MORVID_TRY(open_source(backup_path, kBackupNotRegular));
  MORVID_TRY(check_backup_is_database(source, backup_path));
  const EpochsReached replaced = epochs_reached_at(target.path);
  MORVID_TRY(check_epoch_left(source, replaced, target.path));
  MORVID_TRY(copy_file_at(source, target, overwrite, kRestore, carry_epochs_reached(replaced, target.path)));
  MORVID_TRY(report_after_copy(target));
  return target.path;
}

Result<BackupReport> backup_info(const std::string& backup_path) {
  MORVID_TRY(refuse_nul_in_path(backup_path));
  if (!exists(backup_path)) return refused("Backup not found at path '" + backup_path + "'");
  if (!MORVID_TRY(is_regular(backup_path))) return refused(std::string(kBackupNotRegular));
  const File backup = MORVID_TRY(open_source(backup_path, kBackupNotRegular));
  MORVID_TRY(check_backup_is_database(backup, backup_path));
  PathInfo info = MORVID_TRY(stat_handle(backup.fd()));
  return BackupReport{backup_path, static_cast<int64_t>(info.size), millis_of_ns(info.mtime_ns)};
}

}  // namespace morvid
