/*
 * Binds the core's four backup calls as module functions. Each reads its options, runs the core
 * call with the interpreter lock let go, and turns a core error into a raised one. A report is
 * handed back as a BackupResult whose type is always "single-file". create_backup alone reaches
 * the core database, through with_core on the bound Database.
 */
#include "bindings/backup_functions.h"

#include "backup/backup.h"

namespace morvid::py {
namespace {

// The format db_result gets: "{}" puts the core error's text out with nothing around it.
constexpr std::string_view kBareText = "{}";

BackupResult to_result(BackupReport report) {
  return BackupResult{std::move(report.path), report.size, report.timestamp_ms, "single-file"};
}

}  // namespace

PyResult<BackupResult> create_backup(const Shared<Database>& db, std::string backup_path,
                                     std::optional<BackupOptions> options) {
  // Absent options, or an absent field in them, give checkpoint on and overwrite off.
  const bool checkpoint = options ? options->checkpoint.value_or(true) : true;
  const bool overwrite = options ? options->overwrite.value_or(false) : false;
  return with_core(*db, [&](SingleFileDB& core) -> PyResult<BackupResult> {
    PyResult<BackupReport> report = db_result(
        letting_python_run([&] { return morvid::create_backup(core, backup_path, checkpoint, overwrite); }), kBareText);
    // db_result has already set the exception; error_set() only carries the failure out.
    if (!report) return error_set();
    return to_result(std::move(*report));
  });
}

PyResult<BackupResult> create_offline_backup(std::string db_path, std::string backup_path,
                                             std::optional<OfflineBackupOptions> options) {
  const bool overwrite = options ? options->overwrite.value_or(false) : false;
  PyResult<BackupReport> report = db_result(
      letting_python_run([&] { return morvid::create_offline_backup(db_path, backup_path, overwrite); }), kBareText);
  if (!report) return error_set();
  return to_result(std::move(*report));
}

PyResult<std::string> restore_backup(std::string backup_path, std::string restore_path,
                                     std::optional<RestoreOptions> options) {
  const bool overwrite = options ? options->overwrite.value_or(false) : false;
  // The restored path needs no conversion of its own, so db_result's result is returned as it is.
  return db_result(letting_python_run([&] { return morvid::restore_backup(backup_path, restore_path, overwrite); }),
                   kBareText);
}

PyResult<BackupResult> backup_info(std::string backup_path) {
  PyResult<BackupReport> report = db_result(letting_python_run([&] { return morvid::backup_info(backup_path); }), kBareText);
  if (!report) return error_set();
  return to_result(std::move(*report));
}

}  // namespace morvid::py
