// Replaying one commit of a source primary on a replica: the RPL1 payload
// (replication/commit_payload.h) of one frame. The primary's transaction id
// is not used. The payload is untrusted input: its framing and every record are checked
// before anything changes, and every id goes through the replica's own
// transactional operations, which bound them as any write is bounded.
#pragma once

#include <span>
#include <vector>

#include "core/single_file/db.h"
#include "core/wal/record.h"
#include "platform/blocking_region.h"
#include "replication/commit_payload.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Applies the payload in one transaction of the calling thread's own, which
// it commits; nothing when it holds no record. Idempotent: each record is
// compared with the replica's current view first and a change already there
// is not made again, so a commit applied twice leaves the graph as it was.
// Name definitions are entered under the primary's ids (SingleFileDB::
// define_name), outside the transaction, as the primary made them.
// Every failure of the payload itself is Invalid replication; an error of
// an operation is returned unchanged, and the transaction is rolled back.
Status apply_replication_payload(SingleFileDB& db, ByteSpan payload);

// The two halves of the above, for a caller that applies several payloads in
// one transaction of its own: the framing checked and every record parsed
// (views into `payload`), then the records replayed in the calling thread's
// open transaction.
Result<std::vector<WalFrameView>> parse_replication_payload(ByteSpan payload);
// The same into `out` (emptied first, its room kept), for a caller parsing
// many payloads. `crc_checked`: the payload's bytes matched the CRC of the
// frame that carried them, which then stands for the records' own.
Status parse_replication_payload(ByteSpan payload, bool crc_checked, std::vector<WalFrameView>& out);
// `region`, when given, is the caller's blocking region: about every 100 ms
// between records (and the items of a batch record) it is asked whether
// Ctrl-C ends the replay, which then fails with interrupted_wait_error(),
// for the caller to roll its transaction back.
Status replay_replication_records(SingleFileDB& db, std::span<const WalFrameView> records,
                                  BlockingRegion* region = nullptr);

}  // namespace morvid
