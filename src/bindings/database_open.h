// Opening a database from Python: the path rules, the translation of an
// OpenOptions record into the core's SingleFileOpenOptions, and the entry
// points that open (the Database constructor, Database.open, open_database).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/errors.h"
#include "bindings/types/compression_options.h"
#include "bindings/types/open_options.h"
#include "core/compression.h"
#include "core/single_file/db.h"
#include "core/db/options.h"
#include "engine/engine.h"

namespace morvid::py {

// The path a database is opened at: an existing directory is refused ("Failed
// to open database: ... require a file path, not a directory ('{path}' is a
// directory)"), a file name with an extension
// other than "morvid" is refused ("... must use the .morvid extension"), and
// a name without an extension gets ".morvid" appended.
PyResult<std::string> database_path(std::string_view path);

// The core open settings: the defaults, with every given setting copied in.
// A refused setting raises RuntimeError "Failed to parse options: {}" holding
// the refusal's exception type name and message.
PyResult<EngineOptions> translate_open_options(const OpenOptions& options);

// The core compression record of a CompressionOptions object (also used by
// optimize). An unknown type name raises RuntimeError "Unknown
// compression_type: {}".
PyResult<morvid::CompressionOptions> parse_compression_options(const CompressionOptions& options);

// Path rules, option translation, then the core open ("Failed to open
// database: {}"). Nothing is written before every setting is accepted.
PyResult<std::unique_ptr<Engine>> open_engine(std::string_view path, const std::optional<OpenOptions>& options);

// open_database(path, options=None): a new open Database.
PyResult<PyRef> open_database(std::string_view path, std::optional<OpenOptions> options);

}  // namespace morvid::py
