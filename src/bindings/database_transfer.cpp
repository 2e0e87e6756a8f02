#include "bindings/database_transfer.h"

#include "export/document_reader.h"
#include "export/export_database.h"
#include "export/json_import.h"

namespace morvid::py::methods {
namespace {

ExportFlags flags_of(const std::optional<ExportOptions>& options) {
  ExportFlags flags;
  if (!options) return flags;
  flags.include_nodes = options->include_nodes.value_or(true);
  flags.include_edges = options->include_edges.value_or(true);
  flags.include_schema = options->include_schema.value_or(true);
  flags.pretty = options->pretty.value_or(false);
  return flags;
}

// A closed database is refused before the other end of a FIFO is waited for.
PyStatus refuse_closed(const Database& db) {
  return with_core(db, [](SingleFileDB&) -> PyStatus { return {}; });
}

PyResult<ExportResult> run_export(const Database& db, const std::string& path, const std::optional<ExportOptions>& options,
                                  ExportFormat format) {
  const ExportFlags flags = flags_of(options);
  if (!refuse_closed(db)) return error_set();
  // The waits for a stream's reader, before and after the walk, come with
  // the database's lock let go: a close gets in meanwhile, and the walk
  // then finds the database closed. Each step runs with the interpreter
  // lock let go.
  PyResult<DocumentFile> file = db_result(letting_python_run([&] { return open_export_target(path); }), "{}");
  if (!file) return error_set();
  PyResult<ExportCounts> counts = with_core(db, [&](SingleFileDB& core) -> PyResult<ExportCounts> {
    return db_result(letting_python_run([&] { return write_export(core, *file, flags, format); }), "{}");
  });
  if (!counts) return error_set();
  if (!db_result(letting_python_run([&] { return finish_export(*file); }), "{}")) return error_set();
  return ExportResult{static_cast<int64_t>(counts->node_count), static_cast<int64_t>(counts->edge_count)};
}

}  // namespace

PyResult<ExportResult> export_to_json(const Database& db, std::string path, std::optional<ExportOptions> options) {
  return run_export(db, path, options, ExportFormat::Json);
}

PyResult<ExportResult> export_to_jsonl(const Database& db, std::string path, std::optional<ExportOptions> options) {
  return run_export(db, path, options, ExportFormat::JsonLines);
}

PyResult<ImportResult> import_from_json(const Database& db, std::string path, std::optional<ImportOptions> options) {
  ImportSettings settings;
  if (options) settings = ImportSettings{options->skip_existing, options->batch_size};
  if (!refuse_closed(db)) return error_set();
  // The whole document is read, waiting for a FIFO's writer as long as it
  // takes, before the database's lock is taken. Both steps run with the
  // interpreter lock let go (the import's own writes take it back where
  // other threads must not run beside them: export/json_import.cpp).
  PyResult<ExportedDatabase> doc = db_result(letting_python_run([&] { return read_exported_database(path); }), "{}");
  if (!doc) return error_set();
  return with_core(db, [&](SingleFileDB& core) -> PyResult<ImportResult> {
    Result<ImportCounts> counts = letting_python_run([&] { return import_exported_database(core, *doc, settings); });
    // A conflict names no call; the others are the import's as they read.
    if (!counts) {
      const bool conflict = counts.error().kind() == DbError::Kind::Conflict;
      return raise_db_error(conflict ? "Failed to import from JSON: {}" : "{}", counts.error());
    }
    return ImportResult{counts->node_count, counts->edge_count, counts->skipped};
  });
}

}  // namespace morvid::py::methods
