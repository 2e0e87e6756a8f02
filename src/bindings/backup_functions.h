// The module functions of backup and restore: create_backup (of an open
// Database, under its lock), create_offline_backup, restore_backup and
// backup_info (of files given by path). Errors are raised with the core
// error's bare text. The file work runs with the interpreter lock let go
// (letting_python_run): the arguments are converted before, the result after.
#pragma once

#include <optional>
#include <string>

#include "bindings/call.h"
#include "bindings/database.h"
#include "bindings/types/backup_options.h"

namespace morvid::py {

PyResult<BackupResult> create_backup(const Shared<Database>& db, std::string backup_path,
                                     std::optional<BackupOptions> options);
PyResult<BackupResult> create_offline_backup(std::string db_path, std::string backup_path,
                                             std::optional<OfflineBackupOptions> options);
PyResult<std::string> restore_backup(std::string backup_path, std::string restore_path,
                                     std::optional<RestoreOptions> options);
PyResult<BackupResult> backup_info(std::string backup_path);

}  // namespace morvid::py
