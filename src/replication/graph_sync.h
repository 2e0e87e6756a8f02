// Bringing a replica's graph to its source's state by comparison, for the
// replica's bootstrap and reseed: names, nodes with their keys, properties,
// labels and vectors, edges and edge properties. Only differences are
// written, so a replica already equal to its source gets no write at all.
//
// The writes go through the replica's ordinary transactions, in batches that
// fit its log: a batch is committed (and the log checkpointed) whenever the
// active log area is half used, so a source of any size can seed a replica
// with a small log. The edges of a first bootstrap (a replica without edges)
// go instead through bulk transactions folded into the file by checkpoints
// (graph_sync.cpp). A sync that fails part-way leaves the committed batches
// in place; running it again converges to the source's state.
#pragma once

#include <string>

#include "core/single_file/db.h"
#include "core/db/options.h"
#include "platform/blocking_region.h"
#include "util/error.h"

namespace morvid {

// The options to open a source database without writing to it: read-only,
// never created, with the page size and log size its own header records (so
// a primary with any log size can be read). Fails with the Io error of
// reading the file or the header's own error.
Result<SingleFileOpenOptions> source_read_options(const std::string& path);

// Makes the replica's graph equal to what `source` shows. The calling thread
// must have no transaction on the replica ("Transaction already in
// progress"). Names are entered under the source's ids
// (SingleFileDB::define_name); a name that stands for something else on the
// replica fails the sync before any graph write. `wrote`, when given, is set
// once a transaction of the copy has committed. `region`, when given, is the
// caller's blocking region (the interpreter lock let go for the copy): it is
// asked every 20 ms or so, between writes, whether Ctrl-C ends the copy,
// which then fails with interrupted_wait_error(), its open batch rolled back.
Status sync_graph_from(SingleFileDB& replica, SingleFileDB& source, bool* wrote = nullptr,
                       BlockingRegion* region = nullptr);

}  // namespace morvid
