// Database methods of export and import: export_to_json, export_to_jsonl,
// import_from_json. Each holds the Database lock for reading while it reads
// or writes the database, and not while it waits for the other end of a
// FIFO; a core error is raised with its bare text. The file and graph work
// runs with the interpreter lock let go (letting_python_run): the arguments
// are converted before, and the result after.
#pragma once

#include <optional>
#include <string>

#include "bindings/call.h"
#include "bindings/database.h"
#include "bindings/types/query_options.h"
#include "bindings/types/transfer_results.h"

namespace morvid::py::methods {

PyResult<ExportResult> export_to_json(const Database& db, std::string path, std::optional<ExportOptions> options);
PyResult<ExportResult> export_to_jsonl(const Database& db, std::string path, std::optional<ExportOptions> options);
PyResult<ImportResult> import_from_json(const Database& db, std::string path, std::optional<ImportOptions> options);

}  // namespace morvid::py::methods
