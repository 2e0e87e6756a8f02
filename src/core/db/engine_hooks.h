// The points where the subsystems above the core (the cache, replication,
// metrics) learn of writes and commits. The engine installs one EngineHooks
// when it opens the database and it stays for the database's life; the
// defaults do nothing, so the core runs the same with or without them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/db/commit_token.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// What a finished write commit reports.
struct CommitDone {
  uint64_t txid = 0;
  bool bulk = false;  // a bulk transaction: its writes were not reported one by one
  std::optional<CommitToken> token;  // from commit_logged
};

class EngineHooks {
 public:
  virtual ~EngineHooks() = default;

  // A write of a transaction that is not bulk touched the node or the edge
  // (cache invalidation). Called with no core lock held.
  virtual void node_written(uint64_t node) { (void)node; }
  virtual void edge_written(uint64_t src, uint32_t etype, uint64_t dst) { (void)src, (void)etype, (void)dst; }

  // Whether commits may share one group write. A replication primary turns
  // it off, so that commit_logged sees each commit's own log write.
  virtual bool allows_group_commit() const { return true; }

  // Whether a write transaction of `records_len` record bytes may commit,
  // asked under the commit, pager, log and header locks before anything of
  // the commit is written: a refusal here fails the commit with nothing
  // written and nothing to take back.
  virtual Status commit_allowed(uint64_t records_len) {
    (void)records_len;
    return {};
  }

  // A write transaction's records are in the log's cache and its own flush
  // of the log comes next (only when a commit flushes its own log: sync full
  // and normal without group commit), called under the commit, pager, log and
  // header locks after commit_allowed. A hook may start work here that runs
  // beside the flush. A failure fails the commit, which is taken back as a
  // failed log write takes it back. After a success, exactly one of
  // commit_logged (the flush succeeded) or commit_abandoned (it failed, and
  // the commit is taken back) follows, under the same locks.
  virtual Status commit_flushing(uint64_t txid, const Bytes& records) {
    (void)txid, (void)records;
    return {};
  }

  // The log's flush that followed commit_flushing failed: the commit is
  // taken back, and whatever commit_flushing started for it must be undone.
  virtual void commit_abandoned(uint64_t txid) { (void)txid; }

  // A write transaction's records are in the log (and the header updated;
  // in sync full, flushed), called under the commit, pager, log and header
  // locks. A primary appends them to its replication log and returns where
  // they stand. The commit may already be durable, so a failure here does
  // not take it back: the transaction stays committed (reads see it, a
  // reopen finds it), the failure is reported to the commit's caller without
  // a token, and writes, checkpoints and close-time checkpoints are refused
  // until the database is reopened. Only a refusal of commit_allowed, a
  // failure of commit_flushing, or a failure of the database's own log write
  // before this call, takes the commit back.
  virtual Result<std::optional<CommitToken>> commit_logged(uint64_t txid, Bytes records) {
    (void)txid, (void)records;
    return std::optional<CommitToken>{};
  }

  // The log is about to be emptied (a checkpoint folded its records into a
  // new snapshot), called under the pager, log and header locks after every
  // commit in it reached commit_logged. Whatever commit_logged keeps of
  // those commits only in memory must be made durable now: the log was
  // their other copy. A failure fails the checkpoint, which keeps the log.
  virtual Status log_emptying() { return {}; }

  // Where the replication log stands for the snapshot the checkpoint that
  // called log_emptying writes: every frame up to this position names a
  // commit the snapshot holds. None when the hooks keep no such log, or
  // cannot tell yet. Called under the same locks; recorded in page 0.
  virtual std::optional<CommitToken> logged_through() const { return std::nullopt; }

  // The checkpoint that called log_emptying is durable: every commit handed
  // to commit_logged so far is in the snapshot on stable storage. Called
  // under the same locks; it must not fail.
  virtual void log_emptied() {}

  // The database is closed: its log and header are written, its file
  // unlocked. A primary writes its buffered frames and its manifest.
  virtual Status closed() { return {}; }

  // Whether commit_logged reads the records it is given. When it does not,
  // a write transaction keeps no copy of what it logs (its records stay in
  // the log alone) and commit_logged gets none. Asked once per transaction.
  virtual bool reads_commit_records() const { return true; }

  // The commit is published: reads see it. Called with the shared delta
  // locked for writing, so it may take only leaf locks (the cache's, a
  // counter's) and must not read the database.
  virtual void committed(const CommitDone& tx) { (void)tx; }
};

// The hooks of a database opened without any: every call does nothing.
std::shared_ptr<EngineHooks> no_engine_hooks();

}  // namespace morvid
