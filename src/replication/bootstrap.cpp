#include "replication/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/single_file/tx_guard.h"
#include "platform/blocking_region.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "replication/commit_payload.h"
#include "replication/graph_sync.h"
#include "replication/epoch_history.h"
#include "replication/held_commits.h"
#include "replication/held_frames.h"
#include "replication/log_head.h"
#include "replication/manifest.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"
#include "util/checksum.h"

namespace morvid {
namespace {

constexpr uint64_t kSettleMs = 10;
constexpr uint64_t kFirstBackoffMs = 10;
constexpr uint64_t kMaxBackoffMs = 320;
constexpr size_t kFingerprintChunk = 65536;
// Reading a large source file, Ctrl-C is asked about every 4 MiB.
constexpr uint64_t kChunksPerStopCheck = 64;

struct SourceReading {
  LogPosition head;
  uint64_t length = 0;
  uint32_t crc = 0;
  bool operator==(const SourceReading&) const = default;
};

Result<LogPosition> read_source_head(const ReplicaReplication& replica) {
  const ReplicationManifest m = MORVID_TRY(read_manifest_at_log_head(replica.source_sidecar_path()));
  return LogPosition{m.epoch, m.head_log_index};
}

Result<SourceReading> read_source(const ReplicaReplication& replica, BlockingRegion& region) {
  SourceReading r;
  r.head = MORVID_TRY(read_source_head(replica));
  File file = MORVID_TRY(File::open(replica.source_db_path(), OpenMode::ReadOnly));
  std::vector<uint8_t> buf(kFingerprintChunk);
  uint32_t crc = 0;
  for (uint64_t chunks = 1;; ++chunks) {
    if (chunks % kChunksPerStopCheck == 0 && region.interrupted()) return fail(interrupted_wait_error());
    const size_t got = MORVID_TRY(file.read_at(r.length, buf.data(), buf.size()));
    if (got == 0) break;
    crc = crc32_update(crc, buf.data(), got);
    r.length += got;
  }
  r.crc = crc;
  return r;
}

// The position of the last commit the source's data holds (the log pages of
// a sync-off primary may still be in its memory when its replication log
// already has the frame; a manifest written only every so often may lag
// both). Without any frame of the history in the segment files, or where
// the data stands where the latest epoch start began and no frame came
// since, the head: the log continues from the data there. (Such an epoch,
// begun after a restore, a crash or a sidecar move, follows a position
// whose frames retention may prune, or none of the history at all; the
// head lies just before its first frame.)
//
// The source's snapshot must stand at a position of the history: data that
// changed where no log saw them, or a snapshot on a branch the history
// dropped, stand at none until the source's next primary open begins a
// history of their own.
Result<LogPosition> position_of_data(const ReplicaReplication& replica, SingleFileDB& source, LogPosition head,
                                     const ReplicationManifest& m) {
  const HeldCommits held = MORVID_TRY(held_commits(source));
  if (!held.snapshot_through || is_superseded(m, *held.snapshot_through)) {
    return invalid_replication(
        "cannot bootstrap from " + replica.source_db_path() +
        ": its data stand at no position of its replication log's history (they changed while no primary had "
        "the database open: a checkpoint, import, vacuum or optimize made without a replication role, or a "
        "restore); open it as primary once, which begins a new history there, then bootstrap again");
  }
  const std::optional<LogPosition> at = MORVID_TRY(last_held_frame(replica.source_sidecar_path(), m, held));
  if (!at) return head;
  const EpochStart* s = last_start(m);
  if (s && head.log_index < s->first_log_index && *at == s->follows) return head;
  return *at;
}

Result<ReplicationManifest> read_source_manifest(const ReplicaReplication& replica) {
  return decode_manifest_envelope((std::filesystem::path(replica.source_sidecar_path()) / "manifest.json").string());
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string readings(const SourceReading& start, const SourceReading& seen, std::string_view seen_name) {
  return "start=" + std::to_string(start.head.epoch) + ":" + std::to_string(start.head.log_index) + ", " +
         std::string(seen_name) + "=" + std::to_string(seen.head.epoch) + ":" + std::to_string(seen.head.log_index) +
         ", start_crc=" + hex8(start.crc) + ", " + std::string(seen_name) + "_crc=" + hex8(seen.crc) +
         "; quiesce writes and retry";
}

DbError not_quiesced(const SourceReading& start, const SourceReading& seen) {
  return DbError::make(DbError::Kind::InvalidReplication,
                       "source primary did not quiesce for snapshot bootstrap; " + readings(start, seen, "observed"));
}

bool is_retryable(const DbError& e) {
  if (e.kind() != DbError::Kind::InvalidReplication) return false;
  const std::string m = e.message();
  return m.find("source primary advanced during snapshot bootstrap") != std::string::npos ||
         m.find("source primary did not quiesce for snapshot bootstrap") != std::string::npos;
}

// Waits, reads again and compares with the start.
Status settle(const ReplicaReplication& replica, const SourceReading& start, BlockingRegion& region) {
  if (!region.sleep_for(std::chrono::milliseconds(kSettleMs))) return fail(interrupted_wait_error());
  const SourceReading seen = MORVID_TRY(read_source(replica, region));
  if (seen != start) return fail(not_quiesced(start, seen));
  return {};
}

// Commits `position` as the replica database's own, in a transaction of its
// own after the copy: from then on the database names the position of the
// data it holds.
Status commit_position(SingleFileDB& db, LogPosition position) {
  TxGuard guard(db, MORVID_TRY(db.begin_tx(false, false)));
  MORVID_TRY(db.tx_set_replica_position(ReplicaPosition{position.epoch, position.log_index}));
  return guard.commit();
}

// The copy of an attempt, with the source open: what may be retried.
Status sync_once(SingleFileDB& db, ReplicaReplication& replica, SingleFileDB& source, const SourceReading& start,
                 LogPosition position, bool& wrote, BlockingRegion& region) {
  MORVID_TRY(settle(replica, start, region));
  MORVID_TRY(sync_graph_from(db, source, &wrote, &region));
  const SourceReading end = MORVID_TRY(read_source(replica, region));
  if (end != start) {
    return fail(DbError::Kind::InvalidReplication,
                "source primary advanced during snapshot bootstrap; " + readings(start, end, "end"));
  }
  MORVID_TRY(settle(replica, start, region));
  // Read again now that the source has settled: a commit whose log pages
  // were in the copied file when the position was first read may have had
  // its frame written only since.
  const ReplicationManifest now = MORVID_TRY(read_source_manifest(replica));
  if (MORVID_TRY(position_of_data(replica, source, start.head, now)) != position) {
    return fail(DbError::Kind::InvalidReplication,
                "source primary advanced during snapshot bootstrap; its replication log gained frames of the "
                "copied commits");
  }
  return {};
}

// One attempt's copy, from the first reading of the source to its close:
// sets `position` to the position of the data copied, and `began` once the
// source is open and its position known.
Status copy_once(SingleFileDB& db, ReplicaReplication& replica, LogPosition& position, bool& began, bool& wrote,
                 BlockingRegion& region) {
  // Read before the source is opened: a checkpoint of the primary between
  // its open and this reading would leave the opened source's data behind
  // what its file then tells of held commits, and the readings that follow
  // would all match.
  const SourceReading start = MORVID_TRY(read_source(replica, region));
  const SingleFileOpenOptions options = MORVID_TRY(source_read_options(replica.source_db_path()));
  std::unique_ptr<SingleFileDB> source = MORVID_TRY(SingleFileDB::open(replica.source_db_path(), options));
  // From here on a failure leaves the replica marked: the copy is committed
  // in several transactions, and until the cursor names its position the
  // replica may hold a state no position describes; and a replica that was
  // to be copied is not to follow from where it stood either.
  began = true;
  Status st = replica.cursor().mark_bootstrap();
  if (st) st = [&]() -> Status {
    const ReplicationManifest m = MORVID_TRY(read_source_manifest(replica));
    // The copy replaces the replica's state and position, whatever they
    // were: ahead of the copy (frames its primary lost, or a sync-off
    // primary's file lagging its log) the position goes back to the copy's,
    // and catch-up goes on from there.
    position = MORVID_TRY(position_of_data(replica, *source, start.head, m));
    return sync_once(db, replica, *source, start, position, wrote, region);
  }();
  Status closed = SingleFileDB::close(std::move(source));
  return st ? closed : st;
}

// After the copy: the database's position first; until the cursor file
// follows, it still marks the bootstrap unfinished, so a crash between asks
// for a reseed.
Status finish_copy(SingleFileDB& db, ReplicaReplication& replica, LogPosition position) {
  MORVID_TRY(commit_position(db, position));
  // The cursor file is written without an error: one recording the
  // progress adds is kept.
  return replica.persist_cursor(position, /*may_go_back=*/true);
}

// Marks the replica's runtime as being bootstrapped for the call's length.
class BootstrapTurn {
 public:
  explicit BootstrapTurn(ReplicaReplication& replica) : replica_(replica) {
    held_ = !replica_.bootstrap_running.exchange(true);
  }
  ~BootstrapTurn() {
    if (held_) replica_.bootstrap_running.store(false);
  }
  BootstrapTurn(const BootstrapTurn&) = delete;
  BootstrapTurn& operator=(const BootstrapTurn&) = delete;
  bool held() const { return held_; }

 private:
  ReplicaReplication& replica_;
  bool held_;
};

}  // namespace

Status replica_snapshot_bootstrap(SingleFileDB& db, ReplicaReplication& replica) {
  const BootstrapTurn turn(replica);
  if (!turn.held()) return invalid_replication("a snapshot bootstrap of this replica is already under way");
  {
    // A catch-up that began before the turn was taken ends first.
    BlockingRegion waiting;
    if (!replica.wait_catch_ups_over(waiting)) return fail(interrupted_wait_error());
  }
  uint64_t backoff = kFirstBackoffMs;
  for (int attempt = 0;; ++attempt) {
    LogPosition position;
    bool began = false, wrote = false;
    Status st;
    {
      // The copy lets other threads run (the interpreter lock goes for its
      // length) and asks often whether Ctrl-C ends it.
      BlockingRegion copying;
      st = copy_once(db, replica, position, began, wrote, copying);
    }
    // Failing to read or open the source is the caller's to see, not the
    // replica's state.
    if (!st && !began) return st;
    if (st) st = finish_copy(db, replica, position);
    if (st) return st;
    // Ctrl-C is no failure of the replica's to show in its status (the
    // mark stays: the bootstrap did not finish).
    if (is_interrupted_wait_error(st.error())) return st;
    if (is_retryable(st.error()) && attempt + 1 < kBootstrapAttempts) {
      if (!BlockingRegion().sleep_for(std::chrono::milliseconds(backoff))) return fail(interrupted_wait_error());
      backoff = std::min(backoff * 2, kMaxBackoffMs);
      continue;
    }
    // Until a bootstrap or a reseed succeeds, catch-up refuses the replica.
    (void)replica.cursor().record_error(st.error().message(), true);
    return st;
  }
}

}  // namespace morvid
