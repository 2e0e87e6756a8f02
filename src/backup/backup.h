// Backups of database files: byte-for-byte copies made durable and atomic,
// an online one of an open database (optionally checkpointed first so the
// file alone holds every commit), an offline one of a file given by path, a
// restore, and the inspection of a backup file. Nothing here reads what it
// copies.
//
// The source is opened once and known by its identity (device and inode),
// not its name: an open database is copied through its own handle, so a
// change of directory or a rename cannot make a backup copy another file.
// Refused before anything is touched: a path holding a NUL byte (the system
// would read another name), a target that ends with a separator (it names a
// folder), a source that is not a regular file (a FIFO or a device would
// hold or feed the copy without end), a backup to restore or inspect that is
// no database file by its header, a target that leads to one of the
// program's own descriptors however it is spelled (/dev/stdout,
// /dev/./stdout, /dev/fd/./1, "stdout" in /dev, ...: the file behind it is
// whoever opened it's, and the name no file to replace; judged before the
// extension is added as well as after), anything but a regular file or a
// link to one or to nothing standing at the target (a folder, a device, a
// FIFO, a socket, a link to any of them: it is neither opened nor removed,
// whatever overwrite says), and, since going on would destroy the source or
// lose commits, a target that is the source itself and a file to be
// replaced that a database holds open for writing. An overwritten target is
// replaced by a rename of a complete, flushed copy, so a failed copy leaves
// the old target intact; a symbolic link at the target is replaced itself,
// never followed. Without overwrite the rename
// replaces nothing: a file put at the target while the copy ran is kept and
// the call fails as if it had been there from the start. Failures of the
// system name the path they concern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace morvid {

class SingleFileDB;

inline constexpr std::string_view kDatabaseExtension = ".morvid";

// What a backup or an inspection reports. The type is always "single-file".
struct BackupReport {
  std::string path;
  int64_t size = 0;
  int64_t timestamp_ms = 0;  // milliseconds since the Unix epoch, 0 before it
};

// The path with ".morvid" appended unless its text already ends with it
// (compared exactly, so case matters).
std::string with_database_extension(std::string path);

// The caller holds the database's lock for reading throughout.
Result<BackupReport> create_backup(SingleFileDB& db, const std::string& backup_path, bool checkpoint, bool overwrite);
Result<BackupReport> create_offline_backup(const std::string& db_path, const std::string& backup_path, bool overwrite);
// Returns the completed restore path.
Result<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite);
Result<BackupReport> backup_info(const std::string& backup_path);

}  // namespace morvid
