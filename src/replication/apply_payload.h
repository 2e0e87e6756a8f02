// Replaying one commit of a source primary on a replica. The payload a
// replication frame carries ("RPL1"):
//   offset  width  field
//   0       4      magic "RPL1" (u32 0x314C5052)
//   4       8      the primary's transaction id (not used by the replay)
//   12      4      length L of the record bytes that follow
//   16      L      the transaction's log records, each in its full log frame
//                  (core/wal/record.h), as the primary wrote them
// The payload is untrusted input: its framing and every record are checked
// before anything changes, and every id goes through the replica's own
// transactional operations, which bound them as any write is bounded.
#pragma once

#include "core/single_file/db.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint32_t kRpl1Magic = 0x314C5052;
inline constexpr uint64_t kRpl1HeaderSize = 16;

// Applies the payload in one transaction of the calling thread's own, which
// it commits; nothing when it holds no record. Idempotent: each record is
// compared with the replica's current view first and a change already there
// is not made again, so a commit applied twice leaves the graph as it was.
// Name definitions are entered under the primary's ids (SingleFileDB::
// define_name), outside the transaction, as the primary made them.
// Every failure of the payload itself is Invalid replication; an error of
// an operation is returned unchanged, and the transaction is rolled back.
Status apply_replication_payload(SingleFileDB& db, ByteSpan payload);

}  // namespace morvid
