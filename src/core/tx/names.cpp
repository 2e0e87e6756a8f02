// The name dictionaries as the database offers them. A new name is logged
// before it is handed out, as a committed group of its own (Begin, define,
// Commit) that takes the commits' path to the file (core/tx/commit_write.h):
// written before its id is returned as a commit is before commit() returns,
// so it survives whatever a commit acknowledged after it survives, whatever
// happens to the transaction that asked for it, and no replayed id can ever
// go to a second name.
#include <mutex>

#include "core/db/db_state.h"
#include "core/db/log_gate.h"
#include "core/tx/commit_write.h"
#include "core/tx/log_room.h"
#include "core/tx/names.h"
#include "core/tx/tx_access.h"
#include "core/tx/write_ops.h"
#include "core/wal/define_name.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

// Logs and writes the define group of (id, name). A failure of the
// commit-logged hook leaves the group committed, as it leaves a commit: the
// name is entered all the same (memory agrees with the file) and the failure
// lands in `hook_failure`, for the caller to report.
Status log_define_group(DbState& db, const SharedPass& /*entered*/, NameKind kind, uint32_t id,
                        std::string_view name, std::optional<DbError>& hook_failure) {
  if (db.file.writes_refused.load()) return fail(writes_refused_error());
  {
    std::lock_guard pager(db.file.pager_mutex);
    std::lock_guard log(db.file.log_mutex);
    std::unique_lock header(db.file.header_mutex);
    // Drawn under the log's lock, which a checkpoint holds from reading where
    // the next log generation's ids start until the log is emptied: an id
    // drawn before would lie below that start, and the group, logged after,
    // would end every scan of the new log.
    uint64_t txid = db.txs.next_tx_id.load();
    while (!db.txs.next_tx_id.compare_exchange_weak(txid, txid == UINT64_MAX ? txid : txid + 1)) {
    }
    const Bytes frames = MORVID_TRY(encode_define_group(kind, txid, id, name));
    // The group's define record, without its Begin and Commit: what the
    // commit hooks see of it, as of any other committed transaction.
    auto begin = parse_wal_frame(frames, 0);
    auto define = begin ? parse_wal_frame(frames, begin->next_offset) : std::nullopt;
    if (!define) return fail(DbError::Kind::Internal, "define group without its define record");
    Bytes define_record(frames.begin() + static_cast<ptrdiff_t>(define->offset),
                        frames.begin() + static_cast<ptrdiff_t>(define->next_offset));
    MORVID_TRY(db.hooks->commit_allowed(define_record.size()));
    LoggedGroup group{txid, db.file.wal.mark(), db.file.header, {}};
    if (auto st = db.file.wal.append_frames(frames, db.file.pager); !st) {
      (void)db.file.wal.rewind(group.mark, db.file.pager);
      return fail(st.error());
    }
    group.next = db.file.header;
    group.next.next_txid = db.txs.next_tx_id.load();
    // Under group commit it does not wait for a leader: the id is handed out
    // only once the group is in the file.
    CommitWritten written = MORVID_TRY(write_as_commit(db, group, std::move(define_record), header, GroupWait::Never));
    if (written.written_at_once) MORVID_TRY(*written.written_at_once);
    if (written.hook_failure) hook_failure = std::move(written.hook_failure);
  }
  // The checkpoint writes every dictionary entry; the new-name maps of the
  // shared delta report what was defined since the last one.
  {
    std::unique_lock delta(db.graph.delta_mutex);
    apply_define_name(db.graph.delta_for_change(), kind, id, std::string(name));
  }
  // Held here in tests, the thread holds its dictionary's create mutex alone.
  pass_point("name.logged");
  return {};
}

// Runs `create` (the dictionary's get-or-create or define, handed the log
// callback) inside the log's gate, from before the group is logged until
// the dictionary holds the name: a checkpoint that noted the log's end
// between the two would write a snapshot without the name and then empty
// the log that holds it. A log too full for the group gets room as a
// commit's does (an automatic checkpoint, run once the name is out of the
// gate), and the name is tried again.
template <typename Create>
auto create_logged(DbState& db, std::string_view name, Create&& create) -> decltype(create(LogDefine{})) {
  std::optional<DbError> hook_failure;
  for (;;) {
    auto created = [&]() -> decltype(create(LogDefine{})) {
      SharedPass pass(db.log_gate);
      MORVID_TRY(pass.enter());
      const LogDefine log = [&](NameKind k, uint32_t id, std::string_view n) {
        return log_define_group(db, pass, k, id, n, hook_failure);
      };
      return create(log);
    }();
    if (created) {
      if (hook_failure) return fail(std::move(*hook_failure));
      return created;
    }
    if (created.error().kind() != DbError::Kind::WalBufferFull) return created;
    if (!MORVID_TRY(make_log_room(db, define_group_size(name.size())))) {
      const FullLogAt at = find_current_tx(db.txs) ? FullLogAt::NameInTransaction : FullLogAt::Name;
      return decltype(created)(fail(full_log_error(at, db.options.auto_checkpoint)));
    }
  }
}

Result<uint32_t> get_or_create(DbState& db, NameKind kind, std::string_view name) {
  NameDictionary& names = db.names.of(kind);
  if (db.read_only()) return names.get_or_create(name, nullptr);
  if (std::optional<uint32_t> id = names.id_of(name)) return *id;
  return create_logged(db, name, [&](const LogDefine& log) { return names.get_or_create(name, &log); });
}

}  // namespace

std::optional<uint32_t> label_id_by_name(DbState& db, std::string_view name) {
  return db.names.labels.id_of(name);
}
std::optional<uint32_t> etype_id_by_name(DbState& db, std::string_view name) {
  return db.names.etypes.id_of(name);
}
std::optional<uint32_t> propkey_id_by_name(DbState& db, std::string_view name) {
  return db.names.propkeys.id_of(name);
}
std::optional<std::string> get_label_name(DbState& db, uint32_t id) { return db.names.labels.name_of(id); }
std::optional<std::string> get_etype_name(DbState& db, uint32_t id) { return db.names.etypes.name_of(id); }
std::optional<std::string> get_propkey_name(DbState& db, uint32_t id) {
  return db.names.propkeys.name_of(id);
}

std::vector<std::pair<uint32_t, std::string>> name_entries(DbState& db, NameKind kind) {
  return db.names.of(kind).entries();
}

Result<uint32_t> label_get_or_create(DbState& db, std::string_view name) {
  return get_or_create(db, NameKind::Label, name);
}
Result<uint32_t> etype_get_or_create(DbState& db, std::string_view name) {
  return get_or_create(db, NameKind::Etype, name);
}
Result<uint32_t> propkey_get_or_create(DbState& db, std::string_view name) {
  return get_or_create(db, NameKind::Propkey, name);
}

Status define_name(DbState& db, NameKind kind, uint32_t id, std::string_view name) {
  NameDictionary& names = db.names.of(kind);
  if (db.read_only()) return names.define(id, name, nullptr);
  if (names.name_of(id) == name) return {};
  return create_logged(db, name, [&](const LogDefine& log) { return names.define(id, name, &log); });
}

Result<uint32_t> tx_define_label(DbState& db, std::string_view name) {
  MORVID_TRY(current_write_tx(db));
  return get_or_create(db, NameKind::Label, name);
}

}  // namespace morvid
