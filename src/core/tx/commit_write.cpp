#include "core/tx/commit_write.h"

#include <utility>

#include "core/db/header_publisher.h"
#include "core/tx/group_commit.h"

namespace morvid {
namespace {

// The group's own write: the cached log pages, then `next` as page 0
// pointing at them, both forced to stable storage in sync full. On failure
// writes are refused.
Status write_own_log(DbState& db, const DbHeader& next) {
  const bool full = db.options.sync_mode == SyncMode::Full;
  if (auto st = db.file.wal.flush_pages(db.file.pager); !st) {
    db.file.writes_refused.store(true);
    return st;
  }
  MORVID_TRY(publish_header(header_target(db.file), next, &db.file.wal, full ? HeaderSync::WriteAndFlush : HeaderSync::Write));
  if (full) db.file.wal.note_synced();
  return {};
}

// The group's own write failed: take the frames back out (so no later
// flush can make the group durable), put back the header copy, and refuse
// writes until the database is reopened. Its pages and page 0 may already
// be in the file (a failed sync leaves them in the system's cache, where a
// reopen reads them), so the zeroed frames and the old page 0 are written
// over them, through the same file layer: a group reported as failed must
// not come back at the next open. That is done as far as the file lets it;
// the failure reported is the write's.
std::unexpected<DbError> abandon_group(DbState& db, const LoggedGroup& g, DbError error) {
  db.file.writes_refused.store(true);
  (void)db.file.wal.rewind(g.mark, db.file.pager);
  (void)db.file.wal.flush_pages(db.file.pager);
  db.file.header = g.saved;
  (void)publish_staged_header(header_target(db.file), g.saved, nullptr, HeaderSync::WriteAndFlush);
  return fail(std::move(error));
}

}  // namespace

bool uses_group_commit(const DbState& db) {
  return db.options.group_commit_enabled && db.options.sync_mode == SyncMode::Normal &&
         db.hooks->allows_group_commit();
}

bool writes_own_log(const DbState& db) { return db.options.sync_mode != SyncMode::Off && !uses_group_commit(db); }

Result<CommitWritten> write_as_commit(DbState& db, const LoggedGroup& g, Bytes records,
                                      std::unique_lock<std::shared_mutex>& header, GroupWait wait) {
  CommitWritten out;
  if (writes_own_log(db)) {
    if (auto st = db.hooks->commit_flushing(g.txid, records); !st) {
      (void)db.file.wal.rewind(g.mark, db.file.pager);
      return fail(st.error());
    }
    if (auto st = write_own_log(db, g.next); !st) {
      db.hooks->commit_abandoned(g.txid);
      return abandon_group(db, g, st.error());
    }
  } else {
    // Written with the next write of the log, whoever makes it (a group's,
    // a checkpoint's, the close): that page 0 then names the group too.
    stage_header(db.file.header, g.next, db.file.wal);
  }
  if (uses_group_commit(db)) {
    // A failed group write takes every commit it covered back from here.
    if (!db.file.group_unflushed_from) db.file.group_unflushed_from = g.mark;
    if (wait == GroupWait::Never) {
      out.written_at_once = write_group_at_once(db, header);
    } else {
      out.seq = number_group_commit(db, out.written_at_once, header);
    }
    // A failed group write took the group back with the commits it covered.
    if (out.written_at_once && !*out.written_at_once) return out;
  }
  // The group is in the log now (and, in sync full, on disk): a failure of
  // the hook cannot take it back. It stays committed, the caller reports the
  // failure, and writes are refused until the database is reopened.
  auto logged = db.hooks->commit_logged(g.txid, std::move(records));
  if (logged) {
    out.token = *logged;
  } else {
    out.hook_failure = logged.error();
    db.file.writes_refused.store(true);
  }
  return out;
}

}  // namespace morvid
