// Reads an export document back into the export record, for the import. It
// accepts what the export writes and more: members in any order, unknown
// members (skipped), optional members left out, and every record also as an
// array of its member values. It is strict about required members, JSON
// kinds, number ranges and anything but white space after the document, and
// never looks at what values mean.
//
// The file is read once, front to back, through an 8192-byte buffer. Errors:
// InvalidPath for a path holding a NUL byte; the Io error, naming the path,
// when the file cannot be opened or is a folder; interrupted_wait_error()
// when the user ended a wait for a FIFO's writer; otherwise a Serialization
// error with the reader's message and " at line {} column {}" (a read error
// of the system names the path and carries the system's text, no position).
#pragma once

#include <string>
#include <string_view>

#include "export/exported_database.h"
#include "util/error.h"

namespace morvid {

Result<ExportedDatabase> read_exported_database(const std::string& path);
// The same rules over a text held in memory.
Result<ExportedDatabase> parse_exported_database(std::string_view text);

}  // namespace morvid
