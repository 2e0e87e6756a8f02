/*
 * Registers the backup, restore and offline-backup option classes and the backup result class,
 * each with a repr that fills a template from its fields. The option classes take each field as an
 * optional argument and expose it as writable. BackupResult registers no constructor, and its
 * fields are not marked kWritable.
 */
#include "bindings/types/backup_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string backup_options_repr(const BackupOptions& o) {
  // The debug form shows an unset option as None and a set one as Some(true) or Some(false).
  return fill("BackupOptions(checkpoint={}, overwrite={})", debug(o.checkpoint), debug(o.overwrite));
}

std::string restore_options_repr(const RestoreOptions& o) {
  return fill("RestoreOptions(overwrite={})", debug(o.overwrite));
}

std::string offline_backup_options_repr(const OfflineBackupOptions& o) {
  return fill("OfflineBackupOptions(overwrite={})", debug(o.overwrite));
}

// The path is shown as it is, not escaped; the timestamp is not shown.
std::string backup_result_repr(const BackupResult& r) {
  return fill("BackupResult(path='{}', size={}, type='{}')", plain(r.path), plain(r.size), plain(r.type));
}

}  // namespace

template <>
ClassDef& class_def<BackupOptions>() {
  using O = BackupOptions;
  // The function-local static is built on the first call only, so later calls return the same
  // ClassDef.
  static ClassDef& def = ClassBuilder<O>("BackupOptions", "Options for creating a backup")
                             .constructor<&record_of<&O::checkpoint, &O::overwrite>>({"checkpoint=None", "overwrite=None"})
                             .field<&O::checkpoint>("checkpoint", kWritable)
                             .field<&O::overwrite>("overwrite", kWritable)
                             .repr<&backup_options_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<RestoreOptions>() {
  using O = RestoreOptions;
  static ClassDef& def = ClassBuilder<O>("RestoreOptions", "Options for restoring a backup")
                             .constructor<&record_of<&O::overwrite>>({"overwrite=None"})
                             .field<&O::overwrite>("overwrite", kWritable)
                             .repr<&restore_options_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<OfflineBackupOptions>() {
  using O = OfflineBackupOptions;
  static ClassDef& def = ClassBuilder<O>("OfflineBackupOptions", "Options for offline backup")
                             .constructor<&record_of<&O::overwrite>>({"overwrite=None"})
                             .field<&O::overwrite>("overwrite", kWritable)
                             .repr<&offline_backup_options_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<BackupResult>() {
  using R = BackupResult;
  // The timestamp is registered as a field even though the repr leaves it out.
  static ClassDef& def = ClassBuilder<R>("BackupResult", "Backup result information")
                             .field<&R::path>("path")
                             .field<&R::size>("size")
                             .field<&R::timestamp>("timestamp")
                             .field<&R::type>("type")
                             .repr<&backup_result_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
