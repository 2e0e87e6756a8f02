// The name dictionaries as the database offers them. A new name is logged
// before it is handed out, as a committed group of its own (Begin, define,
// Commit) written as a commit of the same sync mode is, so it survives a
// reopen whatever happens to the transaction that asked for it, and no
// replayed id can ever go to a second name.
#include <mutex>

#include "core/db/checkpoint_turn.h"
#include "core/db/db_state.h"
#include "core/tx/log_room.h"
#include "core/tx/names.h"
#include "core/tx/tx_access.h"
#include "core/tx/write_ops.h"
#include "core/wal/define_name.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

Status log_define_group(DbState& db, NameKind kind, uint32_t id, std::string_view name) {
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
    const WalMark mark = db.file.wal.mark();
    MORVID_TRY(advise_on_full_log(db, db.file.wal.append_frames(frames, db.file.pager)));
    // Written as a commit of this sync mode writes its own, before the hook
    // hands the name on: the hook never sees a name the file may lose.
    const bool written = writes_own_log(db);
    if (written) {
      DbHeader next = db.file.header;
      next.next_txid = db.txs.next_tx_id.load();
      if (auto st = db.hooks->commit_flushing(txid, define_record); !st) {
        (void)db.file.wal.rewind(mark, db.file.pager);
        return fail(st.error());
      }
      if (auto st = write_own_log(db, next); !st) {
        db.hooks->commit_abandoned(txid);
        (void)db.file.wal.rewind(mark, db.file.pager);
        return fail(st.error());
      }
    }
    auto logged = db.hooks->commit_logged(txid, std::move(define_record));
    if (!logged) {
      // A group only cached can still be taken back; a written one stays in
      // the file, as a commit whose hook failed stays, and the reopen
      // enters its name. Either way writes are refused until then.
      if (!written) (void)db.file.wal.rewind(mark, db.file.pager);
      db.file.writes_refused.store(true);
      return fail(logged.error());
    }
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

// A new name counts as a commit under way (core/db/checkpoint_turn.h) from
// before its group is logged until the dictionary holds it: a checkpoint
// that noted the log's end between the two would write a snapshot without
// the name and then empty the log that holds it.
Result<uint32_t> get_or_create(DbState& db, NameKind kind, std::string_view name) {
  NameDictionary& names = db.names.of(kind);
  if (db.read_only()) return names.get_or_create(name, nullptr);
  if (std::optional<uint32_t> id = names.id_of(name)) return *id;
  CommitInFlight in_flight;
  in_flight.enter(db);
  const LogDefine log = [&db](NameKind k, uint32_t id, std::string_view n) { return log_define_group(db, k, id, n); };
  return names.get_or_create(name, &log);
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
  CommitInFlight in_flight;  // as in get_or_create
  in_flight.enter(db);
  const LogDefine log = [&db](NameKind k, uint32_t i, std::string_view n) { return log_define_group(db, k, i, n); };
  return names.define(id, name, &log);
}

Result<uint32_t> tx_define_label(DbState& db, std::string_view name) {
  MORVID_TRY(current_write_tx(db));
  return get_or_create(db, NameKind::Label, name);
}

}  // namespace morvid
