// The runtime of a database opened as a replication primary: its sidecar
// directory holds "primary.lock", "manifest.json", the segment files of the
// commit log and "replica-progress.json". Every commit appends one frame and
// gets back a token; maintenance prunes the log, records replica progress and
// moves to a new epoch. One primary per sidecar: "primary.lock" refuses a
// second, in this process or another.
//
// Lock order: the replica progress lock (its wait may run signal handlers,
// so it is taken before any lock of ours), epoch_change_mutex_, then the
// database's own locks (the epoch recorder writes its page 0), the sidecar
// mutex (one per sidecar in this process), then state_lock_. Status readers
// take state_lock_ alone. Commits hold the database's locks while they
// append: nothing that holds the sidecar mutex or state_lock_ records an
// epoch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/db/options.h"
#include "core/db/commit_token.h"
#include "platform/env.h"
#include "replication/commit_payload.h"
#include "replication/held_commits.h"
#include "replication/held_frames.h"
#include "replication/log_position.h"
#include "replication/manifest.h"
#include "replication/registries.h"
#include "replication/replica_progress.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"
#include "replication/status.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

struct PrimaryOptions {
  std::string db_path;
  std::optional<std::string> sidecar_path;  // default: beside the database file
  std::optional<uint64_t> segment_max_bytes;
  std::optional<uint64_t> retention_min_entries;
  std::optional<uint64_t> retention_min_ms;
  SyncMode sync_mode = SyncMode::Full;
  // The segment files' writes and syncs go through it (the operating
  // system's when null); it must outlive the runtime.
  Env* env = nullptr;
  // A read-only database: the sidecar is read, never written, and not locked.
  bool read_only = false;
};

inline constexpr uint64_t kDefaultSegmentMaxBytes = 67108864;
inline constexpr uint64_t kDefaultRetentionMinEntries = 1024;
inline constexpr uint64_t kSegmentBufferBytes = 16777216;
// Zeros ahead of the frames of a sync-full or sync-normal primary's segment.
inline constexpr uint64_t kSegmentZeroAhead = 1048576;

class PrimaryReplication {
 public:
  // Creates or reopens the sidecar, takes "primary.lock", loads or creates
  // the manifest (refusing segments found without one), holds every closed
  // segment to what the manifest records, recovers the log head from the
  // active segment (cutting off a frame torn by a crash at its end) and
  // opens it for appending. Read-only, it only reads what is there: nothing
  // is created, cut, locked or written.
  static Result<std::unique_ptr<PrimaryReplication>> open(const PrimaryOptions& options);
  // Closes as close() does, ignoring its failure.
  ~PrimaryReplication();

  // Writes the buffered frames, forces the segment to stable storage and
  // rewrites the manifest when it lags the log, so that it names every frame
  // written; then closes the segment. Appends are refused afterwards.
  Status close();


  // The refusals of an append that need no I/O, for a commit to run before
  // its Commit record is written: fenced by a newer epoch, a record buffer
  // too large, a log that failed earlier. A refusal counts as a failed
  // append attempt.
  Status check_append(uint64_t records_len);

  // Appends the committed transaction's records as one frame and returns
  // its token. On an I/O failure the frame is taken back (or, when the
  // manifest already names it, kept and reported appended), and every later
  // append is refused until the database is reopened.
  Result<CommitToken> append_commit(uint64_t txid, Bytes records);

  // Sync full commits in three steps, so that the frame's sync runs beside
  // the database's own flush of the commit, and yet no reader and no crash
  // ever finds the frame before the commit is durable in the database:
  // begin_commit writes the frame with its magic left zero (readers end the
  // frames there, and the open cuts such a frame as a torn tail: the
  // database's log, which holds the commit, gives it back at the same index)
  // and starts the segment's sync on the flusher thread; once the database's
  // flush succeeded, finish_commit waits for that sync and writes the magic
  // in place, unsynced: the next sync of the segment (the next commit's, a
  // checkpoint's, a rotation's, a close's) makes it durable, and until then
  // the database's log still holds the commit. When the database's flush
  // failed, abandon_commit takes the frame back. From a successful
  // begin_commit to finish_commit or abandon_commit, which the same thread
  // calls, the sidecar stays locked.
  bool overlaps_commit_flush() const { return overlap_flush_; }
  // The refusals and failures of append_commit; a failure leaves no frame
  // (and after an I/O failure, appends are refused until reopened).
  Status begin_commit(uint64_t txid, const Bytes& records);
  // Fails as append_commit fails after its frame is written: the frame is
  // taken back and appends are refused until the database is reopened.
  Result<CommitToken> finish_commit();
  void abandon_commit();
  bool commit_begun() const { return in_flight_.has_value(); }

  // The last frame of the log's history found at open, for the commits of
  // the database's log that a crash kept out of the replication log; and
  // whether the log never held a frame.
  using LastFrame = FrameCommit;
  std::optional<LastFrame> recovered_last() const { return recovered_last_; }
  bool never_appended() const { return never_appended_; }

  // Records in the database that a log of it reached an epoch, and whether
  // an epoch began after a frame other than its log's last (an EpochStart,
  // whose left-out frames' tokens name lost commits), on stable storage
  // (SingleFileDB::record_primary_epochs); set once the database is open,
  // with what its page 0 records. Without one nothing is recorded. Every
  // epoch this log moves to is recorded before the manifest names it, so
  // before any token of it is handed out.
  using EpochRecorder = std::function<Status(uint64_t epoch, bool history_cut)>;
  void set_epoch_recorder(EpochRecorder recorder, uint64_t reached, bool history_cut);
  // Records the manifest's epoch and starts, for a database that does not
  // record them yet (one its page 0 predates, or a log's first epoch); at
  // sync off, that its history may leave frames out.
  Status record_current_epoch();
  // Whether the database recorded a later epoch than this log's: the log
  // is an older one than the database went on with (put back after a new
  // log began), or a promotion recorded its epoch and failed before its
  // manifest named it. Its indexes past the database's last held frame are
  // not to be trusted: it goes on in a new epoch above the recorded one.
  bool behind_recorded_epoch() const;

  // A log that never held a frame, beside a database whose page 0 records
  // the position `through` along an earlier log (the sidecar was moved
  // aside, or the database was a replica): that log's indexes were handed
  // out, and the database cannot tell how far past `through` it went. The
  // log goes on after `through` in an epoch above every one the earlier
  // logs used (`through`'s and the recorded one), which it follows, so that
  // no token names a second commit; a replica at `through` goes on, one
  // below it or past it needs a reseed. Where an earlier log's history left
  // frames out, which this one cannot tell apart, the tokens of the epochs
  // before `through`'s are answered for none. A log that reached only its
  // first epoch and no checkpoint framed the database's logged commits from
  // index 1, as this one does: then nothing changes, unless its history
  // left frames out (a restore records so). Nothing changes either when
  // this log's latest start begins the history at `through` (it was begun
  // for these data). never_appended() stays true: every commit of the
  // database's log still wants a frame.
  Status continue_after(LogPosition through);
  // Whether the history of a log that holds no frame begins at `p` (the
  // position of the frame its epoch follows, or its head).
  bool history_begins_at(LogPosition p) const;
  // A log that holds no frame yet, whose history begins after a position
  // the database does not hold (an older backup restored under it before
  // its first commit): as continue_after, from `through`, the position of
  // the database's snapshot, dropping the history that led nowhere. Every
  // commit of the database's log then wants a frame (never_appended()).
  Status restart_after(LogPosition through);

  // Log indexes of the manifest's epoch that were given out past the last
  // whole frame of the active segment, as the open found it: the manifest
  // named them, or a frame torn at the segment's end began with its magic
  // (a reader may have taken it whole before a power loss or damage cut
  // it). The open cut them off and goes on from the last whole frame.
  struct LostTail {
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t count() const { return last - first + 1; }
  };
  std::optional<LostTail> lost_tail() const { return lost_tail_; }
  // Called once the commits the database's log holds after the last whole
  // frame were appended again, in commit order, from the tail's first index:
  // each names the same commit under the same index as before. Indexes that
  // no commit took back either named commits the database lost
  // (`commits_lost`), whose tokens went out and whose frames a replica may
  // hold: the log goes on in the next epoch after them
  // (begin_epoch_after_crash), as after an unclean sync-off stop; or commits
  // a checkpoint carried into the snapshot, whose records nothing holds any
  // more: their indexes stay unused, and a replica that needs them needs a
  // reseed.
  Status end_lost_tail(bool commits_lost);

  // (pruned segments, new retained floor).
  Result<std::pair<uint64_t, uint64_t>> run_retention();
  Status report_replica_progress(const std::string& replica_id, uint64_t epoch, uint64_t applied_log_index);
  // The new epoch; a fenced primary does not promote and returns the epoch
  // the newer primary wrote. Refused at kMaxReplicationEpoch, the last
  // epoch a replica accepts. The last token stays: wait_for_token still
  // answers for the commits appended before.
  Result<uint64_t> promote_to_next_epoch();

  // After an unclean stop of a sync-off primary (found at open), or a lost
  // tail some of whose commits the database lost: moves to the next epoch,
  // recorded as following the last frame whose commit the reopened database
  // holds (`held`), so that the frames and tokens of commits the crash lost
  // lead nowhere (epoch_history.h). Called once the database is open and
  // the commits it holds that the log lacks were appended again (in the old
  // epoch, at the indexes their tokens name); does nothing after a clean
  // stop.
  // Returns the frames it found: the new epoch follows the last held one.
  Result<HeldFrames> begin_epoch_after_crash(const HeldCommits& held);
  bool owes_new_epoch() const { return epoch_owed_; }
  // The database opened behind the log: it does not hold the commit of the
  // log's last frame. The log goes on in a new epoch, as after a crash;
  // `off_history`: one that follows none of the history (the database holds
  // commits whose frames it left out).
  void note_database_behind(bool off_history) {
    epoch_owed_ = true;
    off_history_ = off_history;
  }
  // Whether the history leaves out the frame at `p` (a later epoch began
  // before it: epoch_history.h).
  bool leaves_out(LogPosition p) const;
  // The position just before the first frame of the latest recorded start's
  // epoch, where that start begins the history; none without a start.
  std::optional<LogPosition> latest_start_base() const;
  // Where the epoch begin_epoch_after_crash began with a start that follows
  // none (the data it goes on from stand at no position of the history)
  // begins the history; none when it began no such epoch.
  std::optional<LogPosition> unknown_data_base() const { return unknown_data_base_; }
  // The open settled the log (the steps above): from now on every frame up
  // to the head names a commit the database holds.
  void note_settled();
  // The position up to which every frame names a commit the database holds,
  // for a checkpoint to record with its snapshot: the head once the open
  // settled the log, none before or once fenced.
  std::optional<LogPosition> logged_through() const;

  // Writes the buffered frames, forces the segments written since the last
  // time to stable storage and brings the manifest up to date: before the
  // database's log drops the records of the commits they carry (a
  // checkpoint), and for readers of the whole sidecar (the log export).
  Status flush_log();
  // A checkpoint made every commit appended so far durable in the database.
  void note_checkpointed();

  PrimaryReplicationStatus status() const;
  // Whether this primary's own appends since it opened reached `token`, and
  // the token names a commit the log's history keeps (epoch_history.h).
  bool has_observed(const CommitToken& token) const;

  const std::string& sidecar_path() const { return sidecar_path_; }
  // After the database's open failed: a sidecar folder this runtime's open
  // made is removed again with what it made there (remove_made_sidecar),
  // while no other primary shares its lock.
  void take_back_made_sidecar() const;

 private:
  struct State {
    FileFingerprint manifest_fingerprint;
    ReplicationManifest manifest;
    SegmentLogStore segment_log;
    ReplicaProgressMap replica_progress;
    std::optional<CommitToken> last_token;
    uint64_t active_segment_bytes = 0;
    uint64_t appends_since_refresh = 0;
    bool fenced = false;
    bool log_failed = false;  // an append failed by I/O: refused until reopened
    bool unsynced = false;         // frames written or buffered since the last sync
    bool manifest_behind = false;  // the manifest file lags `manifest`
    bool marked_unclean = false;   // "primary.lock" says frames may be lost by a crash
    // Sync off: the last index whose commit, and every one before it, the
    // database holds on stable storage (as of the open, or the last
    // checkpoint). The commits after it are in memory only.
    uint64_t durable_head = 0;
    bool closed = false;
  };

  // A frame written by begin_commit whose magic is not written yet.
  struct InFlight {
    uint64_t frame_start = 0;
    uint64_t epoch = 0;
    uint64_t log_index = 0;
    uint64_t payload_len = 0;
  };
  class Flusher;

  PrimaryReplication();
  // With both locks held: the refusals of an append of `records_len` bytes
  // (the manifest re-read when due).
  Status refuse_if_cannot_append(uint64_t records_len);
  // With both locks held: the frame's header and RPL1 header, at `epoch` and
  // `log_index`, with the magic written or left zero.
  using FrameHead = std::array<uint8_t, kRlogHeaderSize + kRpl1HeaderSize>;
  FrameHead frame_head(uint64_t txid, const Bytes& records, uint64_t epoch, uint64_t log_index, bool magic) const;
  // With both locks held: the refusals, then the next frame written at the
  // segment's end (its magic written or left zero); an I/O failure takes it
  // back.
  Result<InFlight> write_next_frame(uint64_t txid, const Bytes& records, bool magic);
  // With both locks held: takes back the frame written from `frame_start`
  // after an I/O failure, and refuses appends until reopened.
  std::unexpected<DbError> take_back(uint64_t frame_start, DbError e);
  // With both locks held, the frame written (and synced where the mode asks
  // it): the manifest moves on to it, rotating when the segment is full.
  Result<CommitToken> note_appended(const InFlight& f);
  // With both locks held: re-reads the manifest when another primary of the
  // sidecar rewrote it; true when that fences this one.
  Result<bool> refresh_manifest_if_changed();
  Status switch_append_store(uint64_t segment_id);
  // Fenced by another primary's newer epoch (also noticing a raised fence).
  bool is_fenced();
  // The replica progress lock of this sidecar, refused when the folder is
  // gone (moved or removed while open).
  Result<ReplicaProgressLock> take_progress_lock() const;
  std::unexpected<DbError> refuse_append(std::string text);
  // With both locks held: the buffered frames written and synced.
  Status flush_and_sync();
  // With both locks held: flush_and_sync, then the manifest rewritten when
  // it lags the log (unless fenced).
  Status sync_manifest();
  // Sync off keeps frames in memory, and a crash loses them with their
  // commits (which the database's log also held only in memory). Their
  // indexes were handed out: so that no index names two commits, a sync-off
  // primary marks the sidecar unclean from its open to its clean close (one
  // byte of "primary.lock", forced to stable storage at open, so no commit
  // pays for it), and an open that finds the mark moves to the next epoch.
  Status set_unclean_mark(bool unclean);
  // What a new epoch's recorded start follows: a position of the history
  // (0:0: the empty database), or none (data no position names).
  struct StartAfter {
    std::optional<LogPosition> follows;
  };
  // The promotion to the epoch after every one this log and the database
  // used (refused past kMaxReplicationEpoch); a new epoch that follows a
  // frame other than the last (`start`) records where it began. With the
  // progress lock and epoch_change_mutex_ held.
  Result<uint64_t> promote(const ReplicaProgressLock& progress, std::optional<StartAfter> start);
  // continue_after and restart_after: a history begun after `through`.
  Status begin_history_after(LogPosition through, bool restart);
  // With epoch_change_mutex_ held and no lock of the sidecar's: records
  // `epoch` in the database, and a cut in the history (an EpochStart).
  Status record_epoch(uint64_t epoch, bool history_cut);

  std::string sidecar_path_;
  std::string manifest_path_;
  std::optional<uint64_t> retention_min_age_ms_;
  uint64_t retention_min_entries_ = kDefaultRetentionMinEntries;
  uint64_t segment_max_bytes_ = kDefaultSegmentMaxBytes;
  uint64_t manifest_refresh_interval_ = 1;
  uint64_t segment_buffer_bytes_ = 0;
  uint64_t zero_ahead_ = 0;
  SegmentWriteMode write_mode_ = SegmentWriteMode::Written;
  bool frame_crc_ = true;
  bool fsync_each_append_ = true;
  bool overlap_flush_ = false;  // sync full: begin_commit/finish_commit
  Env* env_ = nullptr;
  std::optional<LastFrame> recovered_last_;
  bool settled_ = false;
  bool never_appended_ = false;
  std::optional<LostTail> lost_tail_;
  // The end of a lost tail whose commits the snapshot holds: a new epoch
  // follows it at least.
  std::optional<LogPosition> held_through_;
  bool read_only_ = false;
  bool made_sidecar_ = false;
  bool marks_unclean_ = false;  // sync off
  bool epoch_owed_ = false;     // the unclean mark was found at open
  bool off_history_ = false;    // the owed epoch follows none of the history
  std::optional<LogPosition> unknown_data_base_;

  // Held by whoever moves the log to a new epoch, from recording it in the
  // database to writing the manifest: the epoch recorded is the one named.
  std::mutex epoch_change_mutex_;
  EpochRecorder epoch_recorder_;
  // What the database records (both locks to change it, either to read it).
  uint64_t epoch_reached_ = 0;
  bool history_cut_ = false;

  std::shared_ptr<std::mutex> sidecar_mutex_;
  std::shared_ptr<PrimaryLock> primary_lock_;
  std::shared_ptr<EpochFence> epoch_fence_;
  std::atomic<uint64_t> append_attempts_{0};
  std::atomic<uint64_t> append_failures_{0};
  std::atomic<uint64_t> append_successes_{0};

  mutable std::mutex state_lock_;
  State state_;

  // The commit thread's: the frame begin_commit wrote, and the sidecar lock
  // it holds until finish_commit or abandon_commit.
  std::optional<InFlight> in_flight_;
  std::unique_lock<std::mutex> in_flight_sidecar_;
  // Sync full: the one thread that syncs the segment beside the database's
  // flush. Declared last, so that it stops before the state it syncs goes.
  std::unique_ptr<Flusher> flusher_;
};

}  // namespace morvid
