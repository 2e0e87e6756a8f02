/*
 * Builds the txid-and-records-hash identity of a frame's commit, and collects from a database's
 * log the commits it holds, so that held_frames.cpp can compare the two.
 */
#include "replication/held_commits.h"

#include "replication/commit_payload.h"
#include "util/checksum.h"


namespace morvid {

std::optional<FrameCommit> frame_commit(LogPosition at, ByteSpan payload) {
  const std::optional<Rpl1Payload> rpl = parse_rpl1_payload(payload);
  if (!rpl) return std::nullopt;
  return FrameCommit{at, rpl->txid, xxh64(rpl->records.data(), rpl->records.size())};
}

Result<HeldCommits> held_commits(SingleFileDB& db) {
  const LogCommits logged = MORVID_TRY(db.commits_in_log());
  HeldCommits out;
  out.base_txid = logged.base_txid;
  // A txid listed twice keeps the later records hash, since insert_or_assign overwrites.
  for (size_t i = 0; i < logged.txids.size(); ++i) out.in_log.insert_or_assign(logged.txids[i], logged.records_hash[i]);
  if (const auto& p = logged.snapshot_position) out.snapshot_through = LogPosition{p->epoch, p->log_index};
  return out;
}

}  // namespace morvid
