/*
 * Reads, writes and updates a replica's cursor state, kept as one compact JSON object in a file.
 * Encoding writes the keys in a fixed order, and adds the pending batch and the bootstrap mark
 * only when they are set. Decoding runs the kFields table through read_json_record, then rejects
 * an object that names only unknown keys. ReplicaCursor keeps the state behind a mutex, and most
 * changes build the next state and pass it to install, which writes the file before replacing the
 * state in memory. adopt only moves the position in memory and sets file_behind_, which
 * write_if_behind later clears by writing.
 */
#include "replication/replica_cursor.h"

#include <cerrno>

#include "platform/fs.h"
#include "platform/replacing_file.h"
#include "replication/sidecar_files.h"
#include "util/json_fields.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

template <class T>
using Field = JsonField<T>;

bool read_u64_into(JsonReader& r, uint64_t& out) { return read_json_u64(r, out); }

// A batch named only in part reads with zeros for the rest: txid 0 is no
// transaction of the replica's, so such a batch counts as not applied.
PendingBatch& pending_of(ReplicaCursorState& s) {
  // Any one of the three pending keys creates the batch with zeros. Later keys fill in that same
  // batch, so the keys can come in any order.
  if (!s.pending) s.pending.emplace();
  return *s.pending;
}

// Each entry pairs a key with the reader that stores its value. names_no_cursor_key checks names
// against this same table, so a key added here is recognized there too.
const Field<ReplicaCursorState> kFields[] = {
    {"applied_epoch", [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, s.applied_epoch); }, false},
    {"applied_log_index", [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, s.applied_log_index); },
     false},
    {"last_error", [](JsonReader& r, ReplicaCursorState& s) { return read_json_optional_string(r, s.last_error); },
     false},
    {"needs_reseed", [](JsonReader& r, ReplicaCursorState& s) { return read_json_bool(r, s.needs_reseed); }, false},
    {"transient_missing_attempts",
     [](JsonReader& r, ReplicaCursorState& s) { return read_json_u32(r, s.transient_missing_attempts); }, false},
    {"transient_missing_epoch",
     [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, s.transient_missing_epoch); }, false},
    {"transient_missing_log_index",
     [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, s.transient_missing_log_index); }, false},
    {"pending_epoch", [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, pending_of(s).to.epoch); },
     false},
    {"pending_log_index",
     [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, pending_of(s).to.log_index); }, false},
    {"pending_txid", [](JsonReader& r, ReplicaCursorState& s) { return read_u64_into(r, pending_of(s).txid); }, false},
    {"bootstrap_unfinished",
     [](JsonReader& r, ReplicaCursorState& s) { return read_json_bool(r, s.bootstrap_unfinished); }, false},
};

// Whether an object, already read whole once, names none of the cursor's
// keys although it has keys: some other document (a link to the primary's
// manifest, a progress file) and no cursor whose keys took their defaults.
bool names_no_cursor_key(std::string_view text) {
  JsonReader r(text);
  if (!r.begin_object()) return false;
  bool any = false;
  for (;;) {
    bool more;
    std::string_view name;
    // Reading stops at the object's end or at any reading error, and reports whether a key was
    // seen. "{}" gives false, so an empty object decodes as the default cursor, while
    // {"manifest":1} gives true.
    if (!r.next_member_raw(more) || !more || !r.read_key_view(name) || !r.read_colon()) return any;
    for (const auto& f : kFields) {
      // One known key is enough to accept the object, so an object with both known and unknown
      // keys still decodes.
      if (f.name == name) return false;
    }
    any = true;
    if (!r.skip_value()) return any;
  }
}

// Formats a position as "epoch:log_index", for example "1:42", for error messages.
std::string position_text(LogPosition p) { return std::to_string(p.epoch) + ":" + std::to_string(p.log_index); }

}  // namespace

std::string encode_replica_cursor(const ReplicaCursorState& s) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("applied_epoch");
  w.unsigned_number(s.applied_epoch);
  w.key("applied_log_index");
  w.unsigned_number(s.applied_log_index);
  w.key("last_error");
  if (s.last_error) {
    w.string(*s.last_error);
  } else {
    w.null();
  }
  w.key("needs_reseed");
  w.boolean(s.needs_reseed);
  w.key("transient_missing_attempts");
  w.unsigned_number(s.transient_missing_attempts);
  w.key("transient_missing_epoch");
  w.unsigned_number(s.transient_missing_epoch);
  w.key("transient_missing_log_index");
  w.unsigned_number(s.transient_missing_log_index);
  // The three pending keys are written together or not at all. pending_of is what copes with a
  // file that has only some of them.
  if (s.pending) {
    w.key("pending_epoch");
    w.unsigned_number(s.pending->to.epoch);
    w.key("pending_log_index");
    w.unsigned_number(s.pending->to.log_index);
    w.key("pending_txid");
    w.unsigned_number(s.pending->txid);
  }
  // Absent means false, which is the reader's default, so files without a bootstrap keep their
  // usual form.
  if (s.bootstrap_unfinished) {
    w.key("bootstrap_unfinished");
    w.boolean(true);
  }
  w.end_object();
  return out;
}

Result<ReplicaCursorState> decode_replica_cursor(std::string_view text) {
  JsonReader r(text);
  ReplicaCursorState s;
  JsonToken t;
  bool ok = r.peek_value(t);
  // A top-level value that is not an object becomes a type error, and no fields are read.
  if (ok && t != JsonToken::Object) ok = r.fail_invalid_type("struct ReplicaCursorState");
  ok = ok && read_json_record(r, "ReplicaCursorState", kFields, s) && r.finish();
  if (!ok) return fail(DbError::Kind::Serialization, "decode replica cursor state failed: " + r.error().text());
  // Runs only after a full successful decode, so the text is already known to be a well-formed
  // object.
  if (names_no_cursor_key(text)) {
    return fail(DbError::Kind::Serialization, "decode replica cursor state failed: holds none of the keys of a replica cursor");
  }
  return s;
}

Result<std::optional<ReplicaCursorState>> read_replica_cursor_file(const std::string& path) {
  const std::optional<std::string> text = MORVID_TRY(read_side_file(path));
  // A missing file is not an error: it gives an empty optional.
  if (!text) return std::optional<ReplicaCursorState>();
  auto state = decode_replica_cursor(*text);
  if (!state) {
    // The replica cannot open until the file is dealt with: say which file,
    // and what removing it loses: the error state alone, of which only an
    // unfinished snapshot bootstrap matters (the data is then a partial copy).
    return fail(DbError::Kind::Serialization,
                state.error().text() + " in " + path +
                    "; this file holds only the replica's error state (its position is kept in the replica's "
                    "database): remove it to open the replica, then reseed the replica if a snapshot "
                    "bootstrap of it may have been cut short");
  }
  return std::optional<ReplicaCursorState>(std::move(*state));
}

Status write_replica_cursor_file(const std::string& path, const ReplicaCursorState& state) {
  const std::string text = encode_replica_cursor(state);
  return replace_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      Durability::FileAndDirectory);
}

namespace {

// The state with the same position and marks, and no error.
ReplicaCursorState healthy_like(const ReplicaCursorState& s) {
  // Keeps the position, the pending batch and the bootstrap mark. last_error, needs_reseed and the
  // three missing-frame fields go back to their defaults.
  ReplicaCursorState next;
  next.applied_epoch = s.applied_epoch;
  next.applied_log_index = s.applied_log_index;
  next.pending = s.pending;
  next.bootstrap_unfinished = s.bootstrap_unfinished;
  return next;
}

}  // namespace

ReplicaCursorState ReplicaCursor::copy() const {
  std::lock_guard lock(mutex_);
  return state_;
}

LogPosition ReplicaCursor::applied() const {
  std::lock_guard lock(mutex_);
  return {state_.applied_epoch, state_.applied_log_index};
}

// The caller holds mutex_. The file now matches memory, including any position adopt moved, so
// file_behind_ is cleared.
Status ReplicaCursor::install(ReplicaCursorState next) {
  MORVID_TRY(write_replica_cursor_file(path_, next));
  state_ = std::move(next);
  file_behind_ = false;
  return {};
}

void ReplicaCursor::adopt(LogPosition to) {
  std::lock_guard lock(mutex_);
  // Once set, the flag stays set until a write. Dropping a pending batch also sets it, because the
  // file still names that batch. adopt(1:42) at 1:42 with no pending batch leaves the flag as it
  // was.
  file_behind_ = file_behind_ || to != LogPosition{state_.applied_epoch, state_.applied_log_index} || state_.pending.has_value();
  state_.applied_epoch = to.epoch;
  state_.applied_log_index = to.log_index;
  state_.pending.reset();
}

Status ReplicaCursor::write_if_behind() {
  std::lock_guard lock(mutex_);
  if (!file_behind_) return {};
  return install(state_);
}

Status ReplicaCursor::advance(LogPosition to, bool may_go_back) {
  std::lock_guard lock(mutex_);
  const LogPosition from{state_.applied_epoch, state_.applied_log_index};
  if (to < from && !may_go_back) {
    return fail(DbError::Kind::InvalidReplication,
                "attempted to move replica cursor backwards: " + position_text(from) + " -> " + position_text(to));
  }
  // The state is built fresh, so error state, pending batch and bootstrap mark are all cleared. A
  // position equal to the current one passes the check above.
  ReplicaCursorState next;
  next.applied_epoch = to.epoch;
  next.applied_log_index = to.log_index;
  return install(std::move(next));
}

Status ReplicaCursor::begin_batch(PendingBatch batch) {
  std::lock_guard lock(mutex_);
  // Starts from a copy of the whole state, so the error state and the position are kept and only
  // the pending batch is replaced.
  ReplicaCursorState next = state_;
  next.pending = batch;
  return install(std::move(next));
}

Status ReplicaCursor::finish_batch(LogPosition to) {
  std::lock_guard lock(mutex_);
  // The state is built fresh, so the error state and bootstrap mark go too. This does not pass
  // through install and leaves file_behind_ as it was.
  ReplicaCursorState next;
  next.applied_epoch = to.epoch;
  next.applied_log_index = to.log_index;
  const Status written = write_replica_cursor_file(path_, next);
  // Written or not, the data is committed: the position moves with it. An
  // unwritten file still names the batch, which the next open settles.
  if (!written) next.pending = state_.pending;
  state_ = std::move(next);
  return written;
}

Status ReplicaCursor::settle_batch(bool applied) {
  std::lock_guard lock(mutex_);
  // With no batch named, nothing is written. Otherwise the batch is dropped either way, and the
  // position moves to its end only when applied.
  if (!state_.pending) return {};
  ReplicaCursorState next = state_;
  if (applied) {
    next.applied_epoch = state_.pending->to.epoch;
    next.applied_log_index = state_.pending->to.log_index;
  }
  next.pending.reset();
  return install(std::move(next));
}

Status ReplicaCursor::mark_bootstrap() {
  std::lock_guard lock(mutex_);
  ReplicaCursorState next = state_;
  next.bootstrap_unfinished = true;
  next.needs_reseed = true;
  next.last_error = "replica needs reseed: a snapshot bootstrap did not finish";
  return install(std::move(next));
}

Status ReplicaCursor::record_error(std::string text, bool needs_reseed, bool keep_missing_count) {
  std::lock_guard lock(mutex_);
  // keep_missing_count copies the whole state, so the transient count and its position survive.
  // Otherwise healthy_like resets them to zero.
  ReplicaCursorState next = keep_missing_count ? state_ : healthy_like(state_);
  next.last_error = std::move(text);
  next.needs_reseed = needs_reseed || state_.needs_reseed;
  return install(std::move(next));
}

Status ReplicaCursor::clear_error() {
  std::lock_guard lock(mutex_);
  // Only the error fields are checked. The position and the pending batch do not decide whether a
  // write happens.
  if (!state_.last_error && !state_.needs_reseed && state_.transient_missing_attempts == 0) return {};
  return install(healthy_like(state_));
}

DbError ReplicaCursor::record_missing_frames(LogPosition applied, std::string_view detail) {
  // The count is kept against the next index needed: applied 3:99 gives 3:100. At UINT64_MAX the
  // index stays put and does not wrap.
  const LogPosition at{applied.epoch, applied.log_index == UINT64_MAX ? applied.log_index : applied.log_index + 1};
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  // A failure at any other position starts the count again, so n becomes 1.
  if (state_.transient_missing_epoch == at.epoch && state_.transient_missing_log_index == at.log_index) {
    count = state_.transient_missing_attempts;
  }
  // Saturates at UINT32_MAX and does not wrap to zero.
  const uint32_t n = count == UINT32_MAX ? count : count + 1;
  ReplicaCursorState next = healthy_like(state_);
  std::string message;
  // With the limit at 8, failures 1 to 7 at one position are transient. The eighth, with count 7
  // stored, gives n = 8 and needs a reseed. In that branch healthy_like leaves the transient
  // fields at zero.
  if (n < kMissingFrameLimit && !state_.needs_reseed) {
    message = "replica missing frames after " + position_text(applied) + " (" + std::string(detail) +
              "); transient retry " + std::to_string(n) + "/" + std::to_string(kMissingFrameLimit);
    next.transient_missing_attempts = n;
    next.transient_missing_epoch = at.epoch;
    next.transient_missing_log_index = at.log_index;
  } else {
    // Once needed, a reseed stays needed: the count does not start again.
    message = "replica needs reseed: " + std::string(detail);
    next.needs_reseed = true;
  }
  next.last_error = message;
  // If the write fails, its error is returned and the in-memory state is left as it was.
  if (auto st = install(std::move(next)); !st) return st.error();
  return DbError::make(DbError::Kind::InvalidReplication, std::move(message));
}

}  // namespace morvid
