#include "bindings/database_transfer.h"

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

PyResult<ExportResult> run_export(const Database& db, const std::string& path, const std::optional<ExportOptions>& options,
                                  ExportFormat format) {
  const ExportFlags flags = flags_of(options);
  return with_core(db, [&](SingleFileDB& core) -> PyResult<ExportResult> {
    PyResult<ExportCounts> counts = db_result(export_database(core, path, flags, format), "{}");
    if (!counts) return error_set();
    return ExportResult{static_cast<int64_t>(counts->node_count), static_cast<int64_t>(counts->edge_count)};
  });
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
  return with_core(db, [&](SingleFileDB& core) -> PyResult<ImportResult> {
    PyResult<ImportCounts> counts = db_result(import_exported_database(core, path, settings), "{}");
    if (!counts) return error_set();
    return ImportResult{counts->node_count, counts->edge_count, counts->skipped};
  });
}

}  // namespace morvid::py::methods
