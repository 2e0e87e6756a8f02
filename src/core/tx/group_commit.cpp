#include "core/tx/group_commit.h"

#include <mutex>
#include <shared_mutex>

#include "core/db/db_state.h"
#include "core/tx/tx_access.h"
#include "platform/clock.h"

namespace morvid {
namespace {

// The leader's write, under the pager and log mutexes: every cached log page,
// then the header page that points at them. On failure the frames of every
// commit not yet covered are taken back out of the cache and writes are
// refused, so none of those commits (all reported as failed) can become
// durable. Publishes the outcome before the log mutex is released, so no
// commit can be numbered between the write and its publication.
Status lead_group_write(DbState& db) {
  std::lock_guard pager(db.pager_mutex);
  std::lock_guard log(db.log_mutex);
  Status st = db.wal.flush_pages(db.pager);
  {
    std::unique_lock header(db.header_mutex);
    if (st) st = publish_staged_header(header_target(db), db.header, nullptr, HeaderSync::Write);
    if (!st && db.group_unflushed_from) {
      (void)db.wal.rewind(*db.group_unflushed_from, db.pager);
      db.wal.store_positions(db.header);
      db.writes_refused.store(true);
    }
  }
  db.group_unflushed_from.reset();
  std::lock_guard group(db.group_mutex);
  GroupCommitState& g = db.group;
  g.flushed_seq = g.commit_seq;
  g.flush_in_progress = false;
  if (st) {
    g.failed_seq = 0;
    g.last_error.reset();
  } else {
    g.failed_seq = g.commit_seq;
    g.last_error = st.error().message();
  }
  db.group_cv.notify_all();
  return st;
}

}  // namespace

Status group_commit(DbState& db, uint64_t seq) {
  {
    std::unique_lock group(db.group_mutex);
    for (;;) {
      GroupCommitState& g = db.group;
      if (g.failed_seq >= seq) {
        return fail(DbError::Kind::Internal, g.last_error ? *g.last_error : "group commit flush failed");
      }
      if (g.flushed_seq >= seq) return {};
      // A leader at work may have started before this commit was numbered;
      // wait for it, then lead the next write if it did not cover us.
      if (!g.flush_in_progress) break;
      db.group_cv.wait(group);
    }
    db.group.flush_in_progress = true;
  }
  const uint64_t window = db.options.group_commit_window_ms;
  if (window != 0 && db.active_write_tx_count.load() != 0) sleep_ms(window);
  return lead_group_write(db);
}

}  // namespace morvid
