// The database's answers about the committed transactions its log holds.
#include "core/single_file/logged_commits.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/db/db_state.h"
#include "core/single_file/db.h"
#include "core/single_file/recovery.h"
#include "util/checksum.h"

namespace morvid {
namespace {

// Hands `use` the scanned log and its committed transactions while no commit
// can add to it.
template <class Fn>
auto with_logged_commits(DbState& db, Fn&& use) -> decltype(use(std::declval<const ScannedLog&>(),
                                                                 std::declval<const std::vector<CommittedTx>&>())) {
  // All three mutexes are held until `use` returns, so the records and frame offsets handed to it
  // stay the log's current ones.
  std::lock_guard commit(db.file.commit_mutex);
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  const ScannedLog scanned = MORVID_TRY(scan_wal_for_recovery(db.file.wal, db.file.pager));
  // Only transactions that group_committed_transactions counts as committed reach `use`; their
  // frame offsets index scanned.region.
  return use(scanned, group_committed_transactions(scanned.records));
}

}  // namespace

Result<LogCommits> SingleFileDB::commits_in_log() const {
  return with_logged_commits(*state_, [&](const ScannedLog& scanned, const std::vector<CommittedTx>& committed)
                                          -> Result<LogCommits> {
    LogCommits out;
    out.base_txid = state_->file.wal.base_txid;
    {
      std::shared_lock header(state_->file.header_mutex);
      const DbHeader& h = state_->file.header;
      // A stored primary epoch gives the header's epoch and log index. Otherwise a file with no
      // snapshot page gets 0:0, and any other file leaves the position empty.
      if (h.primary_epoch != 0) {
        out.snapshot_position = CommitToken{h.primary_epoch, h.primary_log_index};
      } else if (h.snapshot_start_page == 0) {
        // Never checkpointed: the snapshot holds no commit at all.
        out.snapshot_position = CommitToken{0, 0};
      }
    }
    out.txids.reserve(committed.size());
    out.records_hash.reserve(committed.size());
    // One buffer is reused for every transaction. Each frame is copied from its offset to its
    // next_offset, so records_hash[i] hashes the same bytes that commits_since returns as records
    // for txids[i].
    Bytes records;
    for (const CommittedTx& tx : committed) {
      out.txids.push_back(tx.txid);
      records.clear();
      for (const WalFrameView* r : tx.records) {
        records.insert(records.end(), scanned.region.begin() + static_cast<ptrdiff_t>(r->offset),
                       scanned.region.begin() + static_cast<ptrdiff_t>(r->next_offset));
      }
      out.records_hash.push_back(xxh64(records.data(), records.size()));
    }
    return out;
  });
}

Result<std::vector<LoggedCommit>> SingleFileDB::commits_since(std::optional<uint64_t> txid) const {
  return with_logged_commits(*state_, [&](const ScannedLog& scanned, const std::vector<CommittedTx>& committed)
                                          -> Result<std::vector<LoggedCommit>> {
    // With no txid, every logged commit is returned. A txid found in the log starts the run after
    // it; an absent one starts it at the first higher txid. For example, with log txids 5, 7 and
    // 9, txid 6 gives 7 and 9, while txid 7 gives only 9.
    auto first = committed.begin();
    if (txid) {
      auto at = std::find_if(committed.begin(), committed.end(), [&](const CommittedTx& t) { return t.txid == *txid; });
      first = at != committed.end() ? at + 1
                                    : std::find_if(committed.begin(), committed.end(),
                                                   [&](const CommittedTx& t) { return t.txid > *txid; });
    }
    std::vector<LoggedCommit> out;
    for (auto it = first; it != committed.end(); ++it) {
      // Each commit's frames are concatenated byte for byte, in record order.
      LoggedCommit& c = out.emplace_back();
      c.txid = it->txid;
      for (const WalFrameView* r : it->records) {
        c.records.insert(c.records.end(), scanned.region.begin() + static_cast<ptrdiff_t>(r->offset),
                         scanned.region.begin() + static_cast<ptrdiff_t>(r->next_offset));
      }
    }
    return out;
  });
}

// The atomic counter is read without the commit locks, so it is tied to no particular log scan.
uint64_t SingleFileDB::next_txid() const { return state_->txs.next_tx_id.load(); }

}  // namespace morvid
