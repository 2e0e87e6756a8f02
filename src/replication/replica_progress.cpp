/*
 * Keeps each replica's epoch and applied log index as JSON in a sidecar directory, and guards
 * every read and rewrite with an exclusive lock on a file beside it. ReplicaProgressLock::take
 * creates the directory, waits for the lock and records the JSON path, so load, update and clear
 * only run while the lock is held. The free functions each wrap one such call between take and
 * release through with_progress_lock. Reading decodes a versioned envelope through field tables,
 * and writing emits the same shape and replaces the file whole.
 */
#include "replication/replica_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/blocking_region.h"
#include "platform/fs.h"
#include "platform/timed_lock.h"
#include "replication/sidecar_files.h"
#include "util/json_fields.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// Readers for one replica's entry; read_json_record passes each key it meets to the reader listed
// under that key.
constexpr JsonField<ReplicaProgress> kEntryFields[] = {
    {"epoch", [](JsonReader& r, ReplicaProgress& p) { return read_json_u64(r, p.epoch); }},
    {"applied_log_index", [](JsonReader& r, ReplicaProgress& p) { return read_json_u64(r, p.applied_log_index); }},
};

struct Envelope {
  uint32_t version = 0;
  ReplicaProgressMap replicas;
};

constexpr JsonField<Envelope> kEnvelopeFields[] = {
    {"version", [](JsonReader& r, Envelope& e) { return read_json_u32(r, e.version); }},
    {"replicas",
     [](JsonReader& r, Envelope& e) {
       // The map starts empty so it holds only what this decode finds; an id that appears twice
       // keeps its last entry, since the assignment below overwrites.
       e.replicas.clear();
       return read_json_map(r, [&e](std::string&& id, JsonReader& rr) {
         ReplicaProgress p;
         if (!read_json_record(rr, "ReplicaProgress", kEntryFields, p)) return false;
         e.replicas[std::move(id)] = p;
         return true;
       });
     },
     false},
};

// Uses the OS error's strerror text when the error carries an OS code, and the error's own text
// otherwise, after the path.
DbError lock_error(const std::string& path, const DbError& e) {
  return DbError::io(path + ": " + (e.os_code() != 0 ? std::string(std::strerror(e.os_code())) : e.text()));
}

}  // namespace

Result<ReplicaProgressLock> ReplicaProgressLock::take(const std::string& sidecar) {
  // The directory is created first, so the first process to use a sidecar can still take its lock.
  MORVID_TRY(create_directories(sidecar));
  const std::filesystem::path dir(sidecar);
  const std::string path = (dir / "replica-progress.lock").string();
  auto opened = File::open(path, OpenMode::CreateOrOpen);
  if (!opened) return fail(lock_error(path, opened.error()));
  File lock = std::move(*opened);
  std::optional<DbError> failure;
  // One try first: the wait, which lets the program's other threads run,
  // only when another process holds the lock.
  TimedLock got = lock_by(lock, std::chrono::steady_clock::now(), nullptr, &failure);
  // A lock not taken on the first try is retried until now plus kProgressLockWait (5 s); the
  // BlockingRegion exists only for that wait.
  if (got == TimedLock::NotInTime) {
    BlockingRegion waiting;
    got = lock_by(lock, std::chrono::steady_clock::now() + kProgressLockWait, &waiting, &failure);
  }
  switch (got) {
    case TimedLock::Locked:
      break;
    case TimedLock::NotInTime:
      return fail(DbError::Kind::LockFailed, "replica progress lock is held by another process: " + path);
    case TimedLock::Interrupted:
      return fail(interrupted_wait_error());
    case TimedLock::Failed:
      return fail(lock_error(path, *failure));
  }
  // The JSON path comes from the same directory as the lock file, so the lock always guards the
  // file next to it.
  return ReplicaProgressLock((dir / "replica-progress.json").string(), std::move(lock));
}

Result<ReplicaProgressMap> ReplicaProgressLock::load() const { return read_replica_progress_file(file_); }

Status ReplicaProgressLock::update(const std::string& replica_id, uint64_t epoch, uint64_t applied_log_index) const {
  // Read, change one entry, rewrite: with {"a":{1,10}}, update("a", 2, 3) writes {"a":{2,3}}, and
  // a lower index overwrites a higher one just the same.
  ReplicaProgressMap map = MORVID_TRY(read_replica_progress_file(file_));
  map[replica_id] = ReplicaProgress{epoch, applied_log_index};
  return write_replica_progress_file(file_, map);
}

Status ReplicaProgressLock::clear() const {
  // Usually nothing is there to clear (a primary with no replica, or one
  // promoted again before they reported): a forced rewrite of the same
  // file would cost more than the reads that find it empty.
  if (Result<bool> exists = side_file_exists(file_); exists && *exists) {
    Result<ReplicaProgressMap> held = read_replica_progress_file(file_);
    if (held && held->empty()) return {};
  }
  // A missing file is also written here, as an envelope with an empty "replicas".
  return write_replica_progress_file(file_, {});
}

Status ReplicaProgressLock::release() { return lock_.unlock(0, 0); }

namespace {

// Runs `work` on the sidecar's progress, holding its lock.
template <class T, class F>
Result<T> with_progress_lock(const std::string& sidecar, F&& work) {
  ReplicaProgressLock lock = MORVID_TRY(ReplicaProgressLock::take(sidecar));
  Result<T> out = work(lock);
  Status released = lock.release();
  // The work's own error wins over a release failure; a release failure is reported only when the
  // work succeeded.
  if (out && !released) return fail(released.error());
  return out;
}

}  // namespace

Result<ReplicaProgressMap> read_replica_progress_file(const std::string& path) {
  const std::optional<std::string> text = MORVID_TRY(read_side_file(path));
  // A missing file gives an empty map, so a primary that no replica has reported to reads the same
  // as one that was cleared.
  if (!text) return ReplicaProgressMap{};
  JsonReader r(*text);
  Envelope e;
  if (!read_json_record(r, "ReplicaProgressEnvelope", kEnvelopeFields, e) || !r.finish()) {
    return fail(DbError::Kind::Serialization, "decode replica progress envelope: " + r.error().text() + " in " + path);
  }
  // The version is checked only after the whole envelope has decoded, so a file of another version
  // whose shape differs fails as Serialization, not VersionMismatch.
  if (e.version != kReplicaProgressVersion) return fail(DbError::version_mismatch(e.version, kReplicaProgressVersion));
  return std::move(e.replicas);
}

Status write_replica_progress_file(const std::string& path, const ReplicaProgressMap& replicas) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("version");
  w.unsigned_number(kReplicaProgressVersion);
  w.key("replicas");
  w.begin_object();
  // std::map iterates in id order, so the same progress always produces the same bytes, e.g.
  // {"version":1,"replicas":{"a":{"epoch":2,"applied_log_index":3}}}.
  for (const auto& [id, p] : replicas) {
    w.key(id);
    w.begin_object();
    w.key("epoch");
    w.unsigned_number(p.epoch);
    w.key("applied_log_index");
    w.unsigned_number(p.applied_log_index);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return replace_side_file(path, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

Result<ReplicaProgressMap> load_replica_progress(const std::string& sidecar) {
  return with_progress_lock<ReplicaProgressMap>(sidecar, [](const ReplicaProgressLock& lock) { return lock.load(); });
}

Result<ReplicaProgressMap> load_replica_progress_or_unlocked(const std::string& sidecar) {
  auto loaded = load_replica_progress(sidecar);
  // Only a lock wait that ran out falls back to the unlocked read; an interrupted wait or any
  // other error is returned as it is.
  if (loaded || loaded.error().kind() != DbError::Kind::LockFailed) return loaded;
  return read_replica_progress_file((std::filesystem::path(sidecar) / "replica-progress.json").string());
}

Status update_replica_progress(const std::string& sidecar, const std::string& replica_id, uint64_t epoch,
                               uint64_t applied_log_index) {
  auto done = with_progress_lock<bool>(sidecar, [&](const ReplicaProgressLock& lock) -> Result<bool> {
    MORVID_TRY(lock.update(replica_id, epoch, applied_log_index));
    return true;
  });
  if (!done) return fail(done.error());
  return {};
}

Status clear_replica_progress(const std::string& sidecar) {
  auto done = with_progress_lock<bool>(sidecar, [](const ReplicaProgressLock& lock) -> Result<bool> {
    MORVID_TRY(lock.clear());
    return true;
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace morvid
