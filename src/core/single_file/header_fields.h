// The open's check of the fields of page 0 against the values a writer can
// store in them: a crafted or damaged page whose checksum holds must not open
// and then fail the first write, checkpoint or replay that trusts it.
#pragma once

#include "core/header.h"
#include "util/error.h"

namespace morvid {

// A strict open refuses the first impossible field with a message naming the
// field and its value; a salvage open reads the field as what the open can
// still build on and says so on standard error ("Warning: {problem}; {how it
// is read}"). The fields, in the order checked:
// - log start page: every log region starts at page 1 (InvalidWal); salvage
//   reads 1.
// - log base txid: above the next txid, or equal to it while the log holds
//   records, it would hide every logged commit (InvalidWal); salvage opens
//   without the guard.
// - log synced head: beyond the log region it would make any torn write look
//   like corruption (InvalidWal); salvage opens without it.
// - max node id: beyond the node id range, every node creation would fail
//   (InvalidSnapshot); salvage ignores it, and the snapshot and the log's
//   records raise the node counter as they always do.
// - secondary_active: only 0 or 1 are written (InvalidWal); salvage reads it
//   as an interrupted background checkpoint, whose records the open moves
//   back into the primary area.
// - primary position epoch and recorded primary epoch: beyond the last
//   epoch a replica accepts (kMaxReplicationEpoch), a replication log would
//   go on in epochs no replica follows (InvalidReplication); salvage reads
//   the field as none, as when its checksum fails.
// - snapshot start page and page count: a run that starts on the header
//   page, passes 32-bit page numbers or overlaps the log region
//   (InvalidSnapshot, snapshot_pages_problem); salvage opens without a
//   snapshot, warning as of a snapshot that does not parse ("Warning: Failed
//   to parse snapshot: {}"), and checkpoints place theirs as in a file that
//   never had one.
Status check_header_fields(DbHeader& h, bool salvage);

}  // namespace morvid
