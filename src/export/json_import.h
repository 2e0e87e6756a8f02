// Import of an export document into an open database: schema names, then
// nodes with keys and properties, then edges with properties, in batches of
// transactions of the calling thread. Nothing is replaced or cleared: every
// node gets a new id, names get the ids of this database, and the document's
// node ids only connect its edges to its nodes.
//
// The whole document is read (and the file closed) before the first write,
// so a malformed document writes nothing. Names are defined before the first
// node, each as its own committed group, so no batch that fails later can
// take a name back while an id of it is in use. A property or edge type is
// resolved by name (defined when new); an edge that gives no type name keeps
// its type apart from every named one (see unnamed_etype). A batch that fails is rolled back;
// batches written before it stay.
//
// Where it can, the import writes its batches into one bulk transaction that
// logs nothing and folds them into the file with one snapshot write at the
// end (json_import.cpp gives the conditions): a large document then passes
// through neither the log nor the automatic checkpoints a full log starts.
// Its batches then become visible and durable together when the call
// returns (after a failure, those before the failing batch), and a stop
// during the call keeps none of them; a failure of that last write is the
// error the import reports, with none of them kept. Otherwise each batch is
// an ordinary commit, durable as it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "export/exported_database.h"
#include "util/error.h"

namespace morvid {

class SingleFileDB;

struct ImportSettings {
  std::optional<bool> skip_existing;   // unset: true
  std::optional<int64_t> batch_size;   // unset, 0 or below: 1000
};

struct ImportCounts {
  int64_t node_count = 0;  // nodes created
  int64_t edge_count = 0;  // edges added
  int64_t skipped = 0;     // nodes found by key instead of created
};

// Imports a document read whole beforehand (read_exported_database, which
// waits for a FIFO's writer and so is called with no lock held). The caller
// holds the database's lock for reading throughout.
Result<ImportCounts> import_exported_database(SingleFileDB& db, const ExportedDatabase& doc,
                                              const ImportSettings& settings);

}  // namespace morvid
