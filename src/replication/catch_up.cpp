#include "replication/catch_up.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/blocking_region.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/word_wait.h"
#include "replication/apply_payload.h"
#include "replication/epoch_history.h"
#include "replication/manifest.h"
#include "replication/replica_batch.h"
#include "replication/replica_progress.h"
#include "replication/segment_check.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"

namespace morvid {
namespace {

using CollectedFrame = ReplicaFrame;

constexpr std::string_view kBootstrapUnderWay = "a snapshot bootstrap of this replica is under way in another thread";


// How often a catch-up that has more to apply records its position in the
// source's progress file.
constexpr uint64_t kProgressIntervalNs = 1'000'000'000;

uint64_t plus_one(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// The read buffer for taking up to `frames` frames: small commits' frames
// come a few hundred bytes each, so a batch of them reads in one or two
// reads instead of one per 8 KiB.
size_t read_buffer_for(uint64_t frames) {
  return static_cast<size_t>(std::clamp<uint64_t>(frames > UINT64_MAX / 512 ? UINT64_MAX : frames * 512,
                                                  SegmentReader::kDefaultBuffer, 65536));
}

std::string pos_text(LogPosition p) { return std::to_string(p.epoch) + ":" + std::to_string(p.log_index); }

// By its start: the rest may name files, whose paths can hold any word.
bool mentions_reseed(const DbError& e) {
  return e.kind() == DbError::Kind::InvalidReplication && e.text().starts_with("replica needs reseed");
}

// The replica stands where the history left it out: it applied frames its
// primary's database lost, or it follows data its primary's history no
// longer begins from (an empty replica, where the history begins on data no
// position names). No frame of the log leads on from there.
std::string lost_commits_text(LogPosition applied, const EpochStart& start) {
  if (!start.follows && applied == LogPosition{}) {
    return "replica needs reseed: it has applied nothing (0:0), and its primary's history does not begin at an "
           "empty database (" + start_text(start) + ")";
  }
  if (!start.follows) {
    return "replica needs reseed: applied " + pos_text(applied) + " belongs to a history its primary left (" +
           start_text(start) + ")";
  }
  return "replica needs reseed: applied " + pos_text(applied) + " lies past the commits its primary kept (" +
         start_text(start) + ", and the frames after that were dropped)";
}

bool same_file_state(const PathInfo& a, const PathInfo& b) {
  return same_identity(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The source's manifest, parsed again only when the file at its path is
// another one than the call before read (or changed in place). A file that
// cannot be looked at is read the usual way, for the usual error. With the
// hint mutex held.
Result<ReplicationManifest> read_kept_manifest(ReplicaReplication& replica, const std::string& path) {
  std::optional<ReplicaReplication::KeptManifest>& kept = replica.source_manifest;
  auto now = stat_path(path);
  if (!now) {
    kept.reset();
    return decode_manifest_envelope(path);
  }
  if (kept && same_file_state(kept->identity, *now)) return kept->manifest;
  kept.reset();
  File file = MORVID_TRY(open_side_file(path));
  const PathInfo identity = MORVID_TRY(stat_handle(file.fd()));
  std::string text(static_cast<size_t>(identity.size), '\0');
  const size_t got = MORVID_TRY(file.read_at(0, text.data(), text.size()));
  text.resize(got);
  ReplicationManifest m = MORVID_TRY(parse_manifest_envelope(text, path));
  // Kept only when what was read is the whole file as it stood.
  if (got == identity.size) kept = ReplicaReplication::KeptManifest{identity, std::move(file), m};
  return m;
}

// Reads the frames after `applied` from the listed segments, in segment id
// order, at most `limit` of them, through the read hint where it still fits.
// A closed segment that is gone or shorter than the manifest records is
// passed, its refusal kept in `hole`: the frames before it still apply, and
// the hole it leaves names it. Holds the hint mutex.
Result<std::vector<CollectedFrame>> collect_frames(ReplicaReplication& replica, const ReplicationManifest& m,
                                                   LogPosition applied, uint64_t next, uint64_t limit,
                                                   std::optional<DbError>& hole) {
  std::vector<SegmentMeta> segments = m.segments;
  std::sort(segments.begin(), segments.end(), [](const SegmentMeta& a, const SegmentMeta& b) { return a.id < b.id; });
  std::vector<CollectedFrame> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1024)));
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentMeta& seg = segments[i];
    if (out.size() >= limit) break;
    // Named only in a refusal of damage.
    auto previous = [&]() -> std::optional<std::string> {
      if (i == 0) return std::nullopt;
      return segment_path(replica.source_sidecar_path(), segments[i - 1].id);
    };
    // The active segment's recorded end lags its file (outside sync mode
    // full the manifest is rewritten only every 256th append), so only
    // closed segments are skipped by their end.
    if (seg.id != m.active_segment_id && seg.end_log_index != 0 && seg.end_log_index < next) continue;
    const std::string path = segment_path(replica.source_sidecar_path(), seg.id);
    const bool closed = seg.id != m.active_segment_id;
    auto info = stat_path(path);
    // A closed segment the replica needs, gone or cut short, is the cause
    // of the hole it leaves, named as the primary's open names it. (One
    // that retention pruned meanwhile is no longer listed when the call is
    // retried.)
    if (!info) {
      if (closed && info.error().os_code() == ENOENT && seg.size_bytes > 0 && !hole) {
        hole = segment_missing(path, seg);
      }
      continue;
    }
    if (closed && info->size < seg.size_bytes && !hole) hole = segment_size_differs(path, seg, info->size);
    const std::optional<ReplicaReadHint>& hint = replica.read_hint;
    uint64_t start = 0;
    if (hint && hint->epoch == m.epoch && hint->segment_id == seg.id && next >= hint->next_log_index) {
      start = hint->offset;
    }
    std::optional<ReplicaReplication::OpenSegment>& kept = replica.open_segment;
    if (!kept || kept->segment_id != seg.id || !same_identity(kept->identity, *info)) {
      kept.reset();
      File file = MORVID_TRY(open_in_place_file(path));
      // The identity of the file opened, which the open handle keeps from
      // being given to another file, not of the one stat found before.
      const PathInfo identity = MORVID_TRY(stat_handle(file.fd()));
      kept = ReplicaReplication::OpenSegment{seg.id, identity, std::move(file)};
    }
    start = std::min(start, info->size);
    SegmentReader reader(&kept->file, start, read_buffer_for(limit - out.size()));
    const uint64_t remaining = limit - out.size();
    uint64_t taken = 0;
    std::optional<ReplicaReadHint> last;
    while (taken < remaining) {
      const uint64_t offset = reader.position();
      Result<std::optional<RlogFrame>> read = read_rlog_frame(reader);
      // A closed segment ends with its last frame: what fails there is
      // damage, named as the primary's open names it. The active one may
      // still be taking a frame.
      if (!read && closed && read.error().kind() != DbError::Kind::Io) {
        return fail(damage_met(path, offset, frame_error_cause(read.error()), previous()));
      }
      std::optional<RlogFrame> frame = MORVID_TRY(std::move(read));
      if (!frame) break;
      if (closed && (frame->log_index < seg.start_log_index || frame->log_index > seg.end_log_index)) {
        return fail(damage_met(path, offset, "frame " + pos_text({frame->epoch, frame->log_index}) +
                                                 " is out of place, where " + recorded_text(seg),
                               previous()));
      }
      last = ReplicaReadHint{frame->epoch, seg.id, reader.position(), plus_one(frame->log_index)};
      const LogPosition at{frame->epoch, frame->log_index};
      if (at <= applied || is_superseded(m, at)) continue;
      out.push_back({at, std::move(frame->payload), frame->crc_checked});
      ++taken;
    }
    if (last) replica.read_hint = last;
  }
  std::stable_sort(out.begin(), out.end(), [](const CollectedFrame& a, const CollectedFrame& b) { return a.at < b.at; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// One catch-up of a replica at a time, held for the call's length: two
// applying the same frames in transactions of their own would each make
// what the other makes.
class CatchUpTurn {
 public:
  explicit CatchUpTurn(ReplicaReplication& replica) : turn_(replica.catch_up_turn) {}
  ~CatchUpTurn() {
    if (!held_) return;
    turn_.store(0);
    wake_word_waiters(turn_);
  }
  CatchUpTurn(const CatchUpTurn&) = delete;
  CatchUpTurn& operator=(const CatchUpTurn&) = delete;

  // False when Ctrl-C ends the wait for it.
  bool take(BlockingRegion& region) {
    for (;;) {
      uint32_t free = 0;
      if (turn_.compare_exchange_strong(free, 1)) break;
      if (!region.wait_word_change(turn_, free)) return false;
    }
    held_ = true;
    return true;
  }

 private:
  std::atomic<uint32_t>& turn_;
  bool held_ = false;
};

Result<uint64_t> attempt(SingleFileDB& db, ReplicaReplication& replica, uint64_t limit, BlockingRegion& region) {
  if (replica.bootstrap_running.load()) return invalid_replication(std::string(kBootstrapUnderWay));
  if (replica.cursor().copy().bootstrap_unfinished) {
    // What such a bootstrap wrote matches no position of the log.
    return invalid_replication("replica needs reseed: a snapshot bootstrap did not finish");
  }
  const LogPosition applied = replica.cursor().applied();
  // A progress file left behind by an earlier call is brought up to date
  // even by a call that applies nothing.
  const bool owes_progress = replica.cursor().copy().last_error.has_value();
  const ReplicationManifest m = MORVID_TRY(read_source_manifest(replica));
  if (const EpochStart* start = superseding_start(m, applied)) {
    std::string message = lost_commits_text(applied, *start);
    MORVID_TRY(replica.cursor().record_error(message, true));
    return invalid_replication(std::move(message));
  }
  const uint64_t next = plus_one(applied.log_index);
  if (next < m.retained_floor) {
    std::string message = "replica needs reseed: applied log " + std::to_string(applied.log_index) +
                          " is below retained floor " + std::to_string(m.retained_floor);
    MORVID_TRY(replica.cursor().record_error(message, true));
    return invalid_replication(std::move(message));
  }

  // A log that begins with an epoch's start (a new log, once the sidecar
  // was moved aside) holds nothing before it: its first frame follows one
  // position only, and a replica elsewhere next to it never gets there.
  // Of starts at the same index, the latest one's epoch holds that frame:
  // the earlier ones ended before any frame. A replica in that epoch or a
  // later one (a promotion since, which holds no frame before it either)
  // stands at the index before it, where a bootstrap places one while no
  // frame came after the start (the log's head): the same data as at the
  // position the start follows.
  const EpochStart* begins = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    if (s.first_log_index == m.retained_floor && (!begins || s.epoch > begins->epoch)) begins = &s;
  }
  if (begins && next == begins->first_log_index && applied != begins->follows && applied.epoch < begins->epoch) {
    std::string message = "replica needs reseed: applied " + pos_text(applied) + " is not where the log begins (" +
                          start_text(*begins) + ")";
    MORVID_TRY(replica.cursor().record_error(message, true));
    return invalid_replication(std::move(message));
  }

  std::vector<CollectedFrame> frames;
  {
    std::lock_guard hint(replica.hint_mutex);
    std::optional<DbError> hole;
    frames = MORVID_TRY(collect_frames(replica, m, applied, next, limit, hole));
    const std::string cause = hole ? ": " + hole->text() : std::string();
    if (!frames.empty() && !comes_next(m, applied, frames.front().at)) {
      return fail(replica.cursor().record_missing_frames(
          applied, "missing log range " + std::to_string(next) + ".." +
                          std::to_string(std::max(next, frames.front().at.log_index - 1)) + cause));
    }
    if (frames.empty() && history_goes_past(m, applied)) {
      return fail(replica.cursor().record_missing_frames(
          applied, "applied log " + std::to_string(applied.log_index) + " but primary head is " +
                          std::to_string(m.head_log_index) + " and required frames are unavailable" + cause));
    }
  }

  // What to apply: the frames after the position, up to the first gap in
  // log indexes (a segment missing between two present ones), so that the
  // next attempt meets the gap as missing frames instead of passing it.
  LogPosition current = replica.cursor().applied();
  size_t first = 0;
  while (first < frames.size() && frames[first].at <= current) ++first;
  size_t end = first;
  for (LogPosition last = current; end < frames.size(); ++end) {
    if (!comes_next(m, last, frames[end].at)) break;
    last = frames[end].at;
  }

  uint64_t count = 0;
  std::string unwritten;  // a failure to write a file, after data was committed
  for (size_t at = first; at < end;) {
    const std::span<const CollectedFrame> rest(frames.data() + at, end - at);
    BatchRun run = apply_frame_batch(db, replica, rest, &region);
    if (run.frame_failed && run.frame_failed->first > 0) {
      // Commit the frames before the failing one, which then fails (or not:
      // a full log refuses only a large batch) as the first of its own batch.
      run = apply_frame_batch(db, replica, rest.first(run.frame_failed->first), &region);
    } else if (wants_log_room(run)) {
      run = apply_large_frame(db, replica, rest.front(), &region);
    }
    if (run.interrupted) {
      // What was committed stays, with its position; the progress file
      // hears of it from the next call.
      if (count + run.applied > 0) replica.progress_owed.store(true);
      return fail(interrupted_wait_error());
    }
    if (run.not_committed) {
      return invalid_replication("replica commit failed at " + pos_text(rest[run.applied].at) + ": " +
                                 run.not_committed->message());
    }
    if (run.frame_failed) {
      const CollectedFrame& f = rest[run.frame_failed->first];
      const DbError& why = run.frame_failed->second;
      std::string message = "replica apply failed at " + pos_text(f.at) + ": " +
                            (why.kind() == DbError::Kind::InvalidReplication ? why.text() : why.message());
      if (count > 0) {
        Status st = update_replica_progress(replica.source_sidecar_path(), replica.replica_id(), current.epoch,
                                            current.log_index);
        if (!st && is_interrupted_wait_error(st.error())) return fail(st.error());
      }
      // A node that exists with another key means the replica holds state
      // this commit's log does not lead to: waiting cannot mend that.
      if (message.find("replay key mismatch") != std::string::npos) {
        message = "replica needs reseed: " + message;
        (void)replica.cursor().record_error(message, true);
      }
      return invalid_replication(std::move(message));
    }
    at += run.applied;
    count += run.applied;
    current = rest[run.applied - 1].at;
  }
  // The primary reads the progress file to keep the segments a replica
  // still needs and to report its lag: a position recorded late only keeps
  // segments longer. So a call that caught up with what the primary has (or
  // stopped short of it) records its position, one with more to come only
  // every kProgressIntervalNs: each write flushes the file and its
  // directory, more than the batch's own commit costs.
  const uint64_t now = monotonic_ns();
  const bool more_to_come = count == limit;
  if (count > 0 || owes_progress || replica.progress_owed.load()) {
    if (more_to_come && !owes_progress && now - replica.progress_written_ns.load() < kProgressIntervalNs) {
      replica.progress_owed.store(true);
    } else if (auto st = update_replica_progress(replica.source_sidecar_path(), replica.replica_id(),
                                                 current.epoch, current.log_index);
               !st) {
      // Ctrl-C during the wait for the progress lock ends the call.
      if (is_interrupted_wait_error(st.error())) return fail(st.error());
      unwritten = replica.progress_not_updated(current, st.error());
    } else {
      replica.progress_written_ns.store(now);
      replica.progress_owed.store(false);
    }
  }
  if (!unwritten.empty()) {
    // The commits stay applied and are counted; the failure is kept where
    // the status shows it, naming the file to repair.
    (void)replica.cursor().record_error(std::move(unwritten), false);
    return count;
  }
  MORVID_TRY(replica.cursor().clear_error());
  return count;
}

}  // namespace

Result<ReplicationManifest> read_source_manifest(ReplicaReplication& replica) {
  const std::string path = (std::filesystem::path(replica.source_sidecar_path()) / "manifest.json").string();
  std::lock_guard hint(replica.hint_mutex);
  return read_kept_manifest(replica, path);
}

Status replica_check_lost_commits(ReplicaReplication& replica) {
  const std::string manifest_path = (std::filesystem::path(replica.source_sidecar_path()) / "manifest.json").string();
  auto m = decode_manifest_envelope(manifest_path);
  if (!m) return {};
  const LogPosition applied = replica.cursor().applied();
  const EpochStart* start = superseding_start(*m, applied);
  if (!start || replica.cursor().copy().needs_reseed) return {};
  return replica.cursor().record_error(lost_commits_text(applied, *start), true);
}

Result<uint64_t> replica_catch_up_once(SingleFileDB& db, ReplicaReplication& replica, uint64_t max_frames) {
  const uint64_t limit = std::max<uint64_t>(max_frames, 1);
  uint64_t delay_ms = 10;
  // The whole call lets other threads run (the interpreter lock goes for its
  // length: a large commit takes a while to apply) and answers Ctrl-C
  // between the pieces of the apply and in its waits.
  BlockingRegion region;
  CatchUpTurn turn(replica);
  if (!turn.take(region)) return fail(interrupted_wait_error());
  for (int tried = 1;; ++tried) {
    auto r = attempt(db, replica, limit, region);
    if (r) return r;
    // Ctrl-C is no failure of the replica's to record or retry.
    if (is_interrupted_wait_error(r.error())) return r;
    if (replica.cursor().copy().needs_reseed || mentions_reseed(r.error())) return r;
    // The bootstrap's own thread records how it ends.
    if (replica.bootstrap_running.load()) return r;
    if (tried == kCatchUpAttempts) {
      // The missing-frame count is kept, so a hole that outlasts this call
      // still counts towards the reseed at the next one.
      (void)replica.cursor().record_error(r.error().message(), false, /*keep_missing_count=*/true);
      return r;
    }
    if (!region.sleep_for(std::chrono::milliseconds(delay_ms))) return fail(interrupted_wait_error());
    delay_ms = std::min<uint64_t>(delay_ms * 2, 160);
  }
}

}  // namespace morvid
