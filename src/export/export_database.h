// Export of an open database as one JSON document or as JSON Lines.
//
// The export streams: nodes (ascending id) and edges (in listing order) are
// read one at a time through the calling thread's read view, so an export
// inside a transaction sees that transaction, and each record is written as
// it is read, through an 8192-byte buffer, into a temporary file that
// replaces the target only once the document is complete and flushed. A
// failed export therefore leaves the previous file, and memory stays flat
// however large the graph. A FIFO or a device is written straight into, and
// a link leads to the file it names (platform/document_file.h); the waits
// for a stream's reader come before the walk (its open) and after it (what
// the reader has not yet taken), never while the database's lock is held.
//
// The schema lists every name of the database's three dictionaries. A
// property key without a name is written under a stand-in name ("prop_7");
// an edge type without one under the name null, so that an import keeps it
// apart from every named type.
#pragma once

#include <cstdint>
#include <string>

#include "platform/document_file.h"
#include "util/error.h"

namespace morvid {

class SingleFileDB;

struct ExportFlags {
  bool include_nodes = true;
  bool include_edges = true;
  bool include_schema = true;
  bool pretty = false;  // the document only; lines are always compact
};

enum class ExportFormat : uint8_t { Json, JsonLines };

struct ExportCounts {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

// An export in three steps, so that no wait for a stream's reader comes
// while the database's lock is held (a close must not wait on a peer):
//
// open_export_target, with no lock held: resolves the name, creates the
// temporary file beside a file to replace, or opens a stream, waiting for a
// FIFO's reader (Ctrl-C ends the wait with interrupted_wait_error()).
// Errors: InvalidPath for a path holding a NUL byte; the Io error, naming
// the path, of resolving or opening it.
Result<DocumentFile> open_export_target(const std::string& path);

// The caller holds the database's lock for reading throughout; never waits
// for a stream's reader. Errors: InvalidPath "Export path must differ from
// the database path"; a failed write of the buffer, a stream's unread part
// that cannot be kept in the temporary folder and a failed final write are
// Io errors. Each names its place.
Result<ExportCounts> write_export(SingleFileDB& db, DocumentFile& file, const ExportFlags& flags,
                                  ExportFormat format);

// With no lock held: puts the document in place, a stream's reader getting
// what it has not taken yet (waited for; Ctrl-C ends the wait). The Io error
// names the path.
Status finish_export(DocumentFile& file);

}  // namespace morvid
