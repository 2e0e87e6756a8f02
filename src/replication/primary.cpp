#include "replication/primary.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/header.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/regular_file.h"
#include "replication/apply_payload.h"
#include "replication/commit_payload.h"
#include "replication/epoch_history.h"
#include "replication/held_frames.h"
#include "replication/pruned_segments.h"
#include "replication/segment_check.h"
#include "util/checksum.h"

namespace morvid {
namespace {

constexpr const char* kFencedText = "stale primary is fenced for writes";
constexpr const char* kLogFailedText = "an earlier replication log append failed; reopen the database";
constexpr const char* kClosedText = "replication log is closed";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_inc(uint64_t a) { return sat_add(a, 1); }

// The refusal of a new epoch after `used`, the last one a replica accepts.
std::unexpected<DbError> no_epoch_after(uint64_t used) {
  return invalid_replication("no epoch follows " + std::to_string(used) + ", the last epoch a replica accepts");
}


// Whether every byte of the file from `from` to its end is zero: what a
// crash leaves when the file grew before its data reached the disk.
Result<bool> zeros_to_end(const File& file, uint64_t from) {
  uint8_t buf[8192];
  for (uint64_t at = from;;) {
    const size_t n = MORVID_TRY(file.read_at(at, buf, sizeof buf));
    if (n == 0) return true;
    if (std::any_of(buf, buf + n, [](uint8_t b) { return b != 0; })) return false;
    at += n;
  }
}

// Whether `frame`, read without an error, is one the log holds after the
// frame at `prev` (none: the first of the segment): the same epoch and a
// later index (a lost tail whose commits a checkpoint carried leaves
// indexes unused), and a payload whose records decode. A power loss can
// leave a frame's last bytes as zeros that pass the frame's own checks (a
// length and a CRC of 0 match an empty payload, an epoch or index keeps
// its low bytes); what is left then fails these.
bool frame_follows(const RlogFrame& frame, const std::optional<LogPosition>& prev,
                   std::vector<WalFrameView>& scratch) {
  if (prev) {
    if (frame.epoch != prev->epoch || frame.log_index <= prev->log_index) return false;
  } else if (frame.epoch == 0 || frame.log_index == 0) {
    return false;
  }
  // A CRC that matched vouches for the records as the primary wrote them;
  // without one (sync off), zeros inside them show only in their framing.
  return parse_rpl1_payload(frame.payload).has_value() &&
         (frame.crc_checked || parse_replication_payload(frame.payload, false, scratch).has_value());
}

// Whether a whole frame that follows `prev` begins anywhere from `from` on.
Result<bool> whole_frame_after(const std::string& path, const File& file, uint64_t from,
                               const std::optional<LogPosition>& prev) {
  constexpr size_t kChunk = 65536;
  std::vector<uint8_t> buf(kChunk + 3);
  std::vector<WalFrameView> scratch;
  uint8_t magic[4];
  store_le<uint32_t>(magic, kRlogMagic);
  size_t carried = 0;  // the last 3 bytes of the chunk before, which a magic may start in
  for (uint64_t at = from;;) {
    const size_t n = MORVID_TRY(file.read_at(at, buf.data() + carried, kChunk));
    if (n == 0) return false;
    const size_t len = carried + n;
    const uint64_t base = at - carried;
    for (size_t i = 0; i + 4 <= len; ++i) {
      if (std::memcmp(buf.data() + i, magic, 4) != 0) continue;
      File one = MORVID_TRY(open_in_place_file(path));
      SegmentReader reader(std::move(one), base + i);
      auto frame = read_rlog_frame(reader);
      if (frame && *frame && frame_follows(**frame, prev, scratch)) return true;
    }
    carried = std::min<size_t>(3, len);
    std::memmove(buf.data(), buf.data() + len - carried, carried);
    at += n;
  }
}

struct ScanResult {
  std::optional<RlogFrame> last;  // payload kept only for its txid
  uint64_t good_end = 0;          // just past the last whole frame
};

// Reads every frame of the active segment. What follows the last whole
// frame ends the log there when no whole frame comes after it: a frame cut
// short, zeros written ahead, a frame whose magic is still zero (its commit
// was not acknowledged; when the database's log holds it, the open appends
// it again at this index), or a frame a power loss left partly zeros,
// wherever the zeros begin. Damage with a whole frame after it fails
// (naming `before`, the frame before the segment, when it is the first).
Result<ScanResult> scan_segment(const std::string& path, const std::optional<LogPosition>& before) {
  File file = MORVID_TRY(open_in_place_file(path));
  const uint64_t file_len = MORVID_TRY(file.size());
  File probe = MORVID_TRY(open_in_place_file(path));
  SegmentReader reader(std::move(file));
  ScanResult out;
  std::optional<LogPosition> prev;
  std::vector<WalFrameView> scratch;
  for (uint64_t number = 1;; ++number) {
    const uint64_t at = reader.position();
    auto frame = read_rlog_frame(reader);
    if (frame && *frame && frame_follows(**frame, prev, scratch)) {
      out.good_end = reader.position();
      prev = LogPosition{(*frame)->epoch, (*frame)->log_index};
      out.last = std::move(**frame);
      continue;
    }
    if (at >= file_len || MORVID_TRY(zeros_to_end(probe, at))) return out;
    if (!MORVID_TRY(whole_frame_after(path, probe, at + 1, prev))) return out;
    if (!frame && frame.error().kind() == DbError::Kind::Io) return fail(frame.error());
    std::string cause;
    if (!frame) {
      cause = frame_error_cause(frame.error());
    } else if (!*frame) {
      cause = "invalid replication frame magic: 0x00000000";
    } else {
      cause = "frame " + std::to_string((*frame)->epoch) + ":" + std::to_string((*frame)->log_index) +
              " does not follow the frame before it, or holds no commit payload";
    }
    return fail(damaged_segment(path, number, at, prev ? prev : before, cause + ", and whole frames follow"));
  }
}

// A torn tail that begins with a frame's magic: where its header still
// tells it stands.
struct TornFrame {
  std::optional<LogPosition> at;
};

// The frame a torn tail at `at` begins, if it begins with the magic.
Result<std::optional<TornFrame>> torn_frame_at(const std::string& path, uint64_t at) {
  File file = MORVID_TRY(open_in_place_file(path));
  uint8_t head[kRlogHeaderSize];
  const size_t n = MORVID_TRY(file.read_at(at, head, sizeof head));
  if (n < 4 || load_le<uint32_t>(head) != kRlogMagic) return std::optional<TornFrame>();
  TornFrame t;
  if (n >= 24) t.at = LogPosition{load_le<uint64_t>(head + 8), load_le<uint64_t>(head + 16)};
  return std::optional<TornFrame>(t);
}

// The last frame the log holds, looking back through the older segments
// when the active one is empty (after a rotation or a promotion). Damage
// fails: the frame before it is not the last one.
Result<std::optional<PrimaryReplication::LastFrame>> last_frame_before(const std::string& sidecar,
                                                                       const ReplicationManifest& m) {
  for (auto it = m.segments.rbegin(); it != m.segments.rend(); ++it) {
    if (it->id == m.active_segment_id) continue;
    const std::string path = segment_path(sidecar, it->id);
    if (!MORVID_TRY(side_file_exists(path))) continue;
    SegmentReader reader(MORVID_TRY(open_in_place_file(path)));
    std::optional<PrimaryReplication::LastFrame> last;
    std::optional<LogPosition> prev;
    for (uint64_t number = 1;; ++number) {
      const uint64_t offset = reader.position();
      auto frame = read_rlog_frame(reader);
      if (frame && !*frame) break;
      if (!frame && frame.error().kind() == DbError::Kind::Io) return fail(frame.error());
      std::optional<FrameCommit> commit;
      if (frame) commit = frame_commit(LogPosition{(*frame)->epoch, (*frame)->log_index}, (*frame)->payload);
      if (!commit) {
        const std::string cause = frame ? "the frame holds no commit payload" : frame_error_cause(frame.error());
        return fail(damaged_segment(path, number, offset, prev, cause));
      }
      prev = commit->at;
      // A lost commit's txid may have been given again since.
      if (is_superseded(m, commit->at)) continue;
      last = commit;
    }
    if (last) return last;
  }
  return std::optional<PrimaryReplication::LastFrame>();
}

// A rotation or promotion creates the next segment before the manifest
// names it; a crash in between leaves it empty, and the next rotation would
// find it at the name it creates. Only such a file goes: an empty regular
// one (a link, or a file with bytes, stays, and the rotation refuses it).
Status remove_unnamed_next_segment(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(DbError::io(path + ": " + std::strerror(errno)));
  return {};
}

// The name of a segment file the sidecar holds, if any (the least).
Result<std::optional<std::string>> first_segment_file(const std::string& sidecar) {
  std::error_code ec;
  std::optional<std::string> first;
  for (std::filesystem::directory_iterator it(sidecar, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == segment_file_name(0).size() && name.starts_with("segment-") && name.ends_with(".rlog") &&
        (!first || name < *first)) {
      first = name;
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(DbError::io(sidecar + ": " + ec.message()));
  return first;
}

// A sidecar folder moved or removed under the open primary, in words.
DbError sidecar_gone(const std::string& sidecar) {
  return DbError::io("the replication sidecar folder " + sidecar +
                     " is gone: it was moved or removed while this primary had it open, and its log with it; "
                     "reopen the database to go on with a new log there");
}

bool folder_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why the manifest of an open primary cannot be looked at, naming it: a
// folder moved or removed under the primary is said to be gone.
DbError manifest_unseen(const std::string& sidecar, const std::string& manifest, const DbError& e) {
  const bool missing = e.os_code() == ENOENT || e.os_code() == ENOTDIR;
  if (missing && !folder_exists(sidecar)) return sidecar_gone(sidecar);
  if (e.os_code() != ENOENT) return DbError::io(manifest + ": " + open_failure_reason(e));
  return DbError::io("the replication manifest " + manifest +
                     " is gone: it was removed while this primary had it open; put back a copy of it");
}

// The segments describe frames, not the epochs, the history's starts or the
// retained floor the manifest kept: a log rebuilt from them could take lost
// commits' frames back into the history, and one begun afresh beside them
// would frame commits again. The open refuses.
DbError manifest_missing(const std::string& manifest_path, const std::string& segment) {
  return DbError::make(DbError::Kind::InvalidReplication,
                       "replication manifest " + manifest_path + " is missing, but the sidecar holds log segment " +
                           segment +
                           ". The database file is not affected: put back a copy of manifest.json, or move the "
                           "sidecar directory aside and replace every replica by a new one bootstrapped from this "
                           "database");
}

}  // namespace

// The one thread of a sync-full primary that syncs the segment while the
// commit's thread flushes the database's log. One sync at a time: the
// commit's thread starts it and waits for it before it touches the segment
// again. Where no thread can start, the sync runs on the calling thread.
class PrimaryReplication::Flusher {
 public:
  Flusher() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Starts syncing `store`, which nothing else touches until wait() returns.
  void start(SegmentLogStore* store) {
    if (!thread_.joinable()) {
      result_ = store->sync();
      return;
    }
    {
      std::lock_guard l(mutex_);
      store_ = store;
      busy_ = true;
    }
    cv_.notify_all();
  }
  // The outcome of the sync started last.
  Status wait() {
    std::unique_lock l(mutex_);
    cv_.wait(l, [this] { return !busy_; });
    return result_;
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || (busy_ && store_ != nullptr); });
      if (!busy_) return;  // stopping, with nothing started
      SegmentLogStore* store = std::exchange(store_, nullptr);
      l.unlock();
      Status st = store->sync();
      l.lock();
      result_ = std::move(st);
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  SegmentLogStore* store_ = nullptr;
  bool busy_ = false;
  bool stop_ = false;
  Status result_;
  std::thread thread_;
};

PrimaryReplication::PrimaryReplication() = default;

PrimaryReplication::~PrimaryReplication() { (void)close(); }

Status PrimaryReplication::flush_and_sync() {
  State& s = state_;
  MORVID_TRY(s.segment_log.flush());
  if (s.unsynced) {
    MORVID_TRY(s.segment_log.sync());
    s.unsynced = false;
  }
  return {};
}

Status PrimaryReplication::sync_manifest() {
  State& s = state_;
  // The manifest names frames only once they are on stable storage, and a
  // fenced primary's view is not written over the newer primary's.
  MORVID_TRY(flush_and_sync());
  if (s.manifest_behind && !s.fenced) {
    // Not made again: a manifest alone there would name segments it lacks.
    if (!folder_exists(sidecar_path_)) return fail(sidecar_gone(sidecar_path_));
    MORVID_TRY(write_replication_manifest(manifest_path_, s.manifest));
    s.manifest_behind = false;
    auto fp = file_fingerprint(manifest_path_);
    s.manifest_fingerprint = fp ? *fp : FileFingerprint{};  // a stale one only makes the next refresh re-read
  }
  return {};
}

Status PrimaryReplication::set_unclean_mark(bool unclean) {
  const uint8_t mark = unclean ? '1' : '0';
  MORVID_TRY(primary_lock_->file.write_at(0, &mark, 1));
  // Taking the mark off need not be durable: a lost one costs an epoch.
  if (unclean) MORVID_TRY(primary_lock_->file.sync());
  state_.marked_unclean = unclean;
  return {};
}

Status PrimaryReplication::close() {
  // A runtime whose open failed part-way has no sidecar mutex yet.
  std::unique_lock<std::mutex> sidecar;
  if (sidecar_mutex_) sidecar = std::unique_lock(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  if (s.closed) return {};
  s.closed = true;
  if (read_only_ || !s.segment_log.is_open()) return {};
  Status st = sync_manifest();
  // Left as the frames end, the segment reads the same to a build that
  // does not know zeros written ahead.
  if (st) st = s.segment_log.cut_zeros_ahead();
  if (st && s.marked_unclean) st = set_unclean_mark(false);
  s.segment_log.close();
  return st;
}

Result<std::unique_ptr<PrimaryReplication>> PrimaryReplication::open(const PrimaryOptions& o) {
  std::unique_ptr<PrimaryReplication> p(new PrimaryReplication());
  p->sidecar_path_ = o.sidecar_path ? *o.sidecar_path : default_sidecar_path(o.db_path);
  p->manifest_path_ = (std::filesystem::path(p->sidecar_path_) / "manifest.json").string();
  const bool full = o.sync_mode == SyncMode::Full;
  p->retention_min_age_ms_ = o.retention_min_ms;
  p->retention_min_entries_ = o.retention_min_entries.value_or(kDefaultRetentionMinEntries);
  p->segment_max_bytes_ = std::max<uint64_t>(o.segment_max_bytes.value_or(kDefaultSegmentMaxBytes), 1);
  p->manifest_refresh_interval_ = full ? 1 : 256;
  // At sync normal a commit's frame reaches the segment file before the
  // commit returns, as its log pages reach the database file: a replica
  // sees every commit of an idle primary. Sync off buffers.
  p->segment_buffer_bytes_ = o.sync_mode == SyncMode::Off ? kSegmentBufferBytes : 0;
  // A power loss may leave bytes of the last frames reading as the zeros
  // kept ahead of them (a file that grows with its frames reads shorter
  // instead): the CRC tells such a frame from a whole one, so the open cuts
  // it as a torn tail. Sync off writes no zeros ahead.
  p->frame_crc_ = o.sync_mode != SyncMode::Off;
  p->fsync_each_append_ = full;
  p->env_ = o.env;
  // A commit at sync full waits for its frame to reach stable storage: on a
  // segment that grows at every append, that sync also has to record the
  // new size. Zeros written ahead make most appends plain overwrites.
  // At sync normal the zeros are reserved, not written, and the frames are
  // copied into a mapping of them: the commit makes no system call for its
  // frame, which is still in the file before the commit returns.
  p->zero_ahead_ = o.sync_mode == SyncMode::Off ? 0 : kSegmentZeroAhead;
  p->write_mode_ = o.sync_mode == SyncMode::Normal ? SegmentWriteMode::Mapped : SegmentWriteMode::Written;

  const bool ro = o.read_only;
  p->read_only_ = ro;
  if (!ro) {
    p->made_sidecar_ = !MORVID_TRY(path_exists(p->sidecar_path_));
    MORVID_TRY(create_directories(p->sidecar_path_));
  }
  // A folder this open made goes again when the open fails, once its lock
  // is held: until then another open may be making its files there.
  struct MadeSidecar {
    const PrimaryReplication& p;
    bool armed = false;
    ~MadeSidecar() {
      if (armed) p.take_back_made_sidecar();
    }
  } made{*p};
  // One key for all three registries, so that two spellings of one
  // directory share its lock, mutex and fence.
  const std::string key = canonicalize_or_keep(p->sidecar_path_);
  if (!ro) p->primary_lock_ = MORVID_TRY(acquire_primary_lock(p->sidecar_path_, key));
  made.armed = true;

  State& s = p->state_;
  const bool has_manifest = MORVID_TRY(side_file_exists(p->manifest_path_));
  if (has_manifest) {
    s.manifest = MORVID_TRY(decode_manifest_envelope(p->manifest_path_));
  } else {
    if (auto seg = MORVID_TRY(first_segment_file(p->sidecar_path_))) {
      return fail(manifest_missing(p->manifest_path_, *seg));
    }
    s.manifest = ReplicationManifest::initial();
    if (!ro) MORVID_TRY(write_replication_manifest(p->manifest_path_, s.manifest));
  }
  s.manifest.ensure_active_segment(s.manifest.head_log_index);
  std::optional<LogPosition> closed_last;  // the last frame of the closed segments
  for (const SegmentMeta& seg : s.manifest.segments) {
    const std::string path = segment_path(p->sidecar_path_, seg.id);
    if (seg.id != s.manifest.active_segment_id) closed_last = MORVID_TRY(check_closed_segment(path, seg, closed_last));
  }

  const std::string active = segment_path(p->sidecar_path_, s.manifest.active_segment_id);
  uint64_t active_bytes = MORVID_TRY(segment_file_len(active));
  if (MORVID_TRY(side_file_exists(active))) {
    ScanResult scan = MORVID_TRY(scan_segment(active, closed_last));
    // Read-only, a torn tail is left for the writer to cut and read as
    // the end of the log.
    if (ro) active_bytes = scan.good_end;
    SegmentMeta* seg = s.manifest.find_segment(s.manifest.active_segment_id);
    if (!ro && (!scan.last || scan.last->epoch == s.manifest.epoch)) {
      // Indexes given out past the last whole frame: the manifest's, and a
      // torn frame's that continues the frames (whose header may not tell).
      const uint64_t whole =
          scan.last ? scan.last->log_index : (seg->start_log_index == 0 ? 0 : seg->start_log_index - 1);
      uint64_t given = s.manifest.head_log_index;
      const std::optional<TornFrame> torn = MORVID_TRY(torn_frame_at(active, scan.good_end));
      const bool torn_next = torn && (!torn->at || *torn->at == LogPosition{s.manifest.epoch, sat_inc(whole)});
      if (torn_next) given = std::max(given, sat_inc(whole));
      if (given > whole) {
        // Appends go on from the last whole frame; the manifest file keeps
        // naming the lost indexes until end_lost_tail settles them.
        p->lost_tail_ = LostTail{s.manifest.epoch, whole + 1, given};
        s.manifest.head_log_index = whole;
        seg->end_log_index = whole;
        seg->start_log_index = std::min(seg->start_log_index, whole + 1);
        seg->size_bytes = scan.good_end;
      }
    }
    if (!ro && MORVID_TRY(segment_file_len(active)) > scan.good_end) {
      File cut = MORVID_TRY(open_in_place_file_for_writing(active));
      MORVID_TRY(cut.set_size(scan.good_end));
      MORVID_TRY(cut.sync());
    }
    if (scan.last) {
      p->recovered_last_ = frame_commit(LogPosition{scan.last->epoch, scan.last->log_index}, scan.last->payload);
      if (scan.last->epoch == s.manifest.epoch && scan.last->log_index > s.manifest.head_log_index) {
        s.manifest.head_log_index = scan.last->log_index;
        seg->end_log_index = std::max(seg->end_log_index, scan.last->log_index);
        seg->start_log_index = std::min(seg->start_log_index, seg->end_log_index);
        seg->size_bytes = ro ? active_bytes : MORVID_TRY(segment_file_len(active));
        if (!ro) MORVID_TRY(write_replication_manifest(p->manifest_path_, s.manifest));
      }
    }
  }

  if (!p->recovered_last_) p->recovered_last_ = MORVID_TRY(last_frame_before(p->sidecar_path_, s.manifest));
  p->never_appended_ = !p->recovered_last_ && s.manifest.head_log_index == 0;

  if (ro) {
    s.active_segment_bytes = active_bytes;
    if (has_manifest) s.manifest_fingerprint = MORVID_TRY(file_fingerprint(p->manifest_path_));
    // The file is replaced whole, so it reads whole without its lock.
    const std::string progress = (std::filesystem::path(p->sidecar_path_) / "replica-progress.json").string();
    s.replica_progress = MORVID_TRY(read_replica_progress_file(progress));
  } else {
    s.active_segment_bytes = MORVID_TRY(segment_file_len(active));
    // The active segment named by the manifest is the log's own; a missing
    // one (a new log) is created.
    const bool exists = MORVID_TRY(side_file_exists(active));
    s.segment_log = exists ? MORVID_TRY(SegmentLogStore::open_append(active, p->segment_buffer_bytes_,
                                                                     p->zero_ahead_, p->segment_max_bytes_,
                                                                     p->env_, p->write_mode_))
                           : MORVID_TRY(SegmentLogStore::create_append(active, p->segment_buffer_bytes_,
                                                                       p->zero_ahead_, p->segment_max_bytes_,
                                                                       p->env_, p->write_mode_));
    // Elsewhere a new segment's name reaches stable storage with the
    // manifest written next (its folder synced after the rename); here no
    // manifest may follow before frames do.
    if (!exists) MORVID_TRY(sync_directory(p->sidecar_path_));
    MORVID_TRY(remove_unnamed_next_segment(segment_path(p->sidecar_path_, sat_inc(s.manifest.active_segment_id))));
    // Left by a crash inside a retention; one that cannot go now is met
    // again, and reported, by the next retention.
    (void)remove_pruned_segments(p->sidecar_path_, s.manifest);
    if (full) {
      p->overlap_flush_ = true;
      p->flusher_ = std::make_unique<Flusher>();
    }
    s.manifest_fingerprint = MORVID_TRY(file_fingerprint(p->manifest_path_));
    // Progress tells only which segments replicas still need and how far
    // they lag: a replica process that stopped holding its lock does not
    // keep the primary from opening.
    s.replica_progress = MORVID_TRY(load_replica_progress_or_unlocked(p->sidecar_path_));
    // Every frame the log holds now carries a commit the database holds on
    // disk, or one it lost, which the epoch begun after the open leaves out.
    s.durable_head = s.manifest.head_log_index;
  }
  p->sidecar_mutex_ = sidecar_mutex_for(key);
  p->epoch_fence_ = epoch_fence_for(key, s.manifest.epoch);
  if (!ro) {
    p->marks_unclean_ = o.sync_mode == SyncMode::Off;
    uint8_t mark = 0;
    const size_t got = MORVID_TRY(p->primary_lock_->file.read_at(0, &mark, 1));
    // Frames of commits a crash lost may have had their indexes handed out:
    // later commits go on in a new epoch, begun once the database is open
    // (begin_epoch_after_crash). The mark stays until then.
    p->epoch_owed_ = got == 1 && mark == '1';
    if (p->marks_unclean_ && !p->epoch_owed_) {
      std::lock_guard state(p->state_lock_);
      MORVID_TRY(p->set_unclean_mark(true));
    }
  }
  made.armed = false;
  return p;
}

void PrimaryReplication::take_back_made_sidecar() const {
  // Only while this runtime alone holds the sidecar's lock: no other
  // primary writes there then.
  if (made_sidecar_ && primary_lock_ && primary_lock_.use_count() == 1) remove_made_sidecar(sidecar_path_);
}

Result<ReplicaProgressLock> PrimaryReplication::take_progress_lock() const {
  // The lock's file lies in the sidecar, which taking it would make again.
  if (!folder_exists(sidecar_path_)) return fail(sidecar_gone(sidecar_path_));
  return ReplicaProgressLock::take(sidecar_path_);
}

bool PrimaryReplication::is_fenced() {
  if (epoch_fence_->value.load() > state_.manifest.epoch) state_.fenced = true;
  return state_.fenced;
}

std::unexpected<DbError> PrimaryReplication::refuse_append(std::string text) {
  append_failures_.fetch_add(1);
  return invalid_replication(std::move(text));
}

Status PrimaryReplication::check_append(uint64_t records_len) {
  if (records_len >= (uint64_t{1} << 32)) {
    return invalid_replication("replication commit payload too large: " + std::to_string(records_len));
  }
  std::lock_guard state(state_lock_);
  // A refusal here stands for the append the commit would have tried.
  auto refuse = [this](std::string text) {
    append_attempts_.fetch_add(1);
    return refuse_append(std::move(text));
  };
  if (is_fenced()) return refuse(kFencedText);
  if (state_.log_failed) return refuse(kLogFailedText);
  if (state_.closed) return refuse(kClosedText);
  if (!state_.segment_log.writable()) return refuse("cannot append to read-only segment log store");
  if (kRpl1HeaderSize + records_len > kMaxFramePayload) {
    return refuse("frame payload too large: " + std::to_string(kRpl1HeaderSize + records_len) + " bytes");
  }
  // A frame that fills the segment moves the log to a new one, which it
  // creates: something already at that name would fail the append after
  // the commit is in the database's log. Refused before, the commit does
  // nothing.
  const uint64_t frame_bytes = kRlogHeaderSize + kRpl1HeaderSize + records_len;
  if (sat_add(state_.active_segment_bytes, frame_bytes) >= segment_max_bytes_) {
    const std::string next = segment_path(sidecar_path_, sat_inc(state_.manifest.active_segment_id));
    struct stat st;
    if (::lstat(next.c_str(), &st) == 0) {
      append_attempts_.fetch_add(1);
      append_failures_.fetch_add(1);
      return fail(DbError::io(next + ": " + kTakenSegmentName));
    }
  }
  return {};
}

Status PrimaryReplication::refuse_if_cannot_append(uint64_t records_len) {
  State& s = state_;
  if (is_fenced()) return refuse_append(kFencedText);
  if (s.log_failed) return refuse_append(kLogFailedText);
  if (s.closed) return refuse_append(kClosedText);
  const bool due = s.appends_since_refresh + 1 >= manifest_refresh_interval_;
  if (due) {
    const bool fenced = MORVID_TRY(refresh_manifest_if_changed());
    s.appends_since_refresh = 0;
    if (fenced || s.fenced) return refuse_append(kFencedText);
  }
  if (!s.segment_log.writable()) return refuse_append("cannot append to read-only segment log store");
  const uint64_t payload_len = kRpl1HeaderSize + records_len;
  if (payload_len > kMaxFramePayload) {
    return refuse_append("frame payload too large: " + std::to_string(payload_len) + " bytes");
  }
  return {};
}

PrimaryReplication::FrameHead PrimaryReplication::frame_head(uint64_t txid, const Bytes& records, uint64_t epoch,
                                                             uint64_t log_index, bool magic) const {
  const uint32_t records_len = static_cast<uint32_t>(records.size());
  // The frame header and the RPL1 header share one part; the records follow.
  FrameHead head{};
  const auto rpl = encode_rpl1_header(txid, records_len);
  std::copy(rpl.begin(), rpl.end(), head.begin() + kRlogHeaderSize);
  RlogFrameHeader h;
  h.epoch = epoch;
  h.log_index = log_index;
  h.payload_len = static_cast<uint32_t>(kRpl1HeaderSize + records_len);
  if (frame_crc_) {
    h.flags = kRlogFlagCrc;
    h.payload_crc32 = crc32_update(crc32(rpl.data(), rpl.size()), records.data(), records.size());
  }
  encode_rlog_header(h, head.data());
  if (!magic) std::memset(head.data(), 0, 4);
  return head;
}

Result<PrimaryReplication::InFlight> PrimaryReplication::write_next_frame(uint64_t txid, const Bytes& records,
                                                                          bool magic) {
  State& s = state_;
  MORVID_TRY(refuse_if_cannot_append(records.size()));
  InFlight f;
  f.epoch = s.manifest.epoch;
  f.log_index = sat_inc(s.manifest.head_log_index);
  f.payload_len = kRpl1HeaderSize + records.size();
  f.frame_start = s.segment_log.logical_size();
  const FrameHead head = frame_head(txid, records, f.epoch, f.log_index, magic);
  const std::span<const uint8_t> parts[] = {head, records};
  if (auto st = s.segment_log.append_parts(std::span(parts, records.empty() ? 1 : 2)); !st) {
    return take_back(f.frame_start, st.error());
  }
  s.unsynced = true;
  return f;
}

std::unexpected<DbError> PrimaryReplication::take_back(uint64_t frame_start, DbError e) {
  // Until the manifest names the frame, a failure takes it back, so that its
  // log index is given to no other frame; either way the log refuses further
  // appends until the database is reopened.
  (void)state_.segment_log.truncate_to(frame_start);
  state_.log_failed = true;
  append_failures_.fetch_add(1);
  return fail(std::move(e));
}

Result<CommitToken> PrimaryReplication::append_commit(uint64_t txid, Bytes records) {
  if (records.size() >= (uint64_t{1} << 32)) {
    return invalid_replication("replication commit payload too large: " + std::to_string(records.size()));
  }
  append_attempts_.fetch_add(1);
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  const InFlight f = MORVID_TRY(write_next_frame(txid, records, true));
  if (fsync_each_append_) {
    if (auto st = s.segment_log.flush(); !st) return take_back(f.frame_start, st.error());
    if (auto st = s.segment_log.sync(); !st) return take_back(f.frame_start, st.error());
    s.unsynced = false;
  }
  return note_appended(f);
}

Status PrimaryReplication::begin_commit(uint64_t txid, const Bytes& records) {
  if (!overlap_flush_ || in_flight_) return fail(DbError::Kind::Internal, "no commit may begin here");
  if (records.size() >= (uint64_t{1} << 32)) {
    return invalid_replication("replication commit payload too large: " + std::to_string(records.size()));
  }
  append_attempts_.fetch_add(1);
  std::unique_lock sidecar(*sidecar_mutex_);
  {
    std::lock_guard state(state_lock_);
    // Magic zero: to every reader the frames end here until finish_commit.
    in_flight_ = MORVID_TRY(write_next_frame(txid, records, false));
  }
  // The commit's thread leaves the segment to the flusher until it waits
  // for it; the sidecar stays locked, so nothing else touches it either.
  flusher_->start(&state_.segment_log);
  in_flight_sidecar_ = std::move(sidecar);
  return {};
}

Result<CommitToken> PrimaryReplication::finish_commit() {
  if (!in_flight_) return fail(DbError::Kind::Internal, "no commit begun");
  const InFlight f = *std::exchange(in_flight_, std::nullopt);
  std::unique_lock sidecar = std::move(in_flight_sidecar_);
  const Status synced = flusher_->wait();
  std::lock_guard state(state_lock_);
  State& s = state_;
  if (!synced) return take_back(f.frame_start, synced.error());
  s.unsynced = false;
  // The frame is durable, and so is its commit in the database's log: the
  // magic makes it a frame. It is left to the next sync of the segment.
  if (auto st = s.segment_log.write_magic(f.frame_start); !st) return take_back(f.frame_start, st.error());
  s.unsynced = true;
  return note_appended(f);
}

void PrimaryReplication::abandon_commit() {
  if (!in_flight_) return;
  const InFlight f = *std::exchange(in_flight_, std::nullopt);
  std::unique_lock sidecar = std::move(in_flight_sidecar_);
  (void)flusher_->wait();
  std::lock_guard state(state_lock_);
  // The commit is not in the database: its frame goes, and its index is the
  // next commit's. A frame that cannot be cut stays without its magic, which
  // the next open cuts as a torn tail.
  if (!state_.segment_log.truncate_to(f.frame_start)) state_.log_failed = true;
  append_failures_.fetch_add(1);
}

Result<CommitToken> PrimaryReplication::note_appended(const InFlight& f) {
  State& s = state_;
  const uint64_t next = f.log_index;
  const uint64_t epoch = f.epoch;
  const uint64_t segment_bytes = sat_add(s.active_segment_bytes, kRlogHeaderSize + f.payload_len);
  const bool rotate = segment_bytes >= segment_max_bytes_;
  // Only a rotation can fail once the manifest has moved on: it moves a
  // copy, and a plain append (no allocation) the manifest itself.
  ReplicationManifest rotated;
  if (rotate) rotated = s.manifest;
  ReplicationManifest& m = rotate ? rotated : s.manifest;
  m.ensure_active_segment(sat_inc(m.head_log_index));
  SegmentMeta* seg = m.find_segment(m.active_segment_id);
  if (seg->end_log_index < seg->start_log_index) seg->start_log_index = next;
  seg->end_log_index = next;
  seg->size_bytes = segment_bytes;
  m.head_log_index = next;
  if (rotate) {
    m.active_segment_id = sat_inc(m.active_segment_id);
    m.segments.push_back(SegmentMeta{m.active_segment_id, sat_inc(next), next, 0});
  }

  // Outside a rotation the manifest is left behind: rewriting it (a file
  // forced to stable storage and renamed) costs more than the append. It is
  // brought up to date where the frames are made durable anyway: checkpoints
  // and close (and for the log export). Readers take the segment to its end.
  if (rotate) {
    // A closed segment is synced before the manifest moves past it: a
    // checkpoint later syncs only the active one.
    if (auto st = flush_and_sync(); !st) return take_back(f.frame_start, st.error());
    // A closed segment ends with its last frame.
    if (auto st = s.segment_log.cut_zeros_ahead(); !st) return take_back(f.frame_start, st.error());
    // The next segment is a new file before any manifest names it: a file
    // found at its name is not ours, and the frame is taken back.
    const std::string next_path = segment_path(sidecar_path_, m.active_segment_id);
    auto created = SegmentLogStore::create_append(next_path, segment_buffer_bytes_, zero_ahead_,
                                                  segment_max_bytes_, env_, write_mode_);
    if (!created) return take_back(f.frame_start, created.error());
    if (auto st = write_replication_manifest(manifest_path_, m); !st) {
      created->close();
      (void)::unlink(next_path.c_str());
      return take_back(f.frame_start, st.error());
    }
    // The manifest now names the frame: it is appended, whatever follows.
    auto fp = file_fingerprint(manifest_path_);
    s.manifest_fingerprint = fp ? *fp : FileFingerprint{};  // a stale one only makes the next refresh re-read
    s.segment_log = std::move(*created);
  }
  s.active_segment_bytes = rotate ? 0 : segment_bytes;
  s.manifest_behind = !rotate;
  if (rotate) s.manifest = std::move(rotated);
  s.last_token = CommitToken{epoch, next};
  s.appends_since_refresh = sat_inc(s.appends_since_refresh);
  append_successes_.fetch_add(1);
  epoch_fence_->value.store(epoch);
  return CommitToken{epoch, next};
}

Status PrimaryReplication::switch_append_store(uint64_t segment_id) {
  // The magics written since the last sync are the frames' only mark.
  MORVID_TRY(flush_and_sync());
  MORVID_TRY(state_.segment_log.cut_zeros_ahead());
  const std::string path = segment_path(sidecar_path_, segment_id);
  SegmentLogStore next =
      MORVID_TRY(SegmentLogStore::open_append(path, segment_buffer_bytes_, zero_ahead_, segment_max_bytes_, env_,
                                              write_mode_));
  state_.segment_log = std::move(next);
  state_.active_segment_bytes = MORVID_TRY(segment_file_len(path));
  return {};
}

Result<bool> PrimaryReplication::refresh_manifest_if_changed() {
  State& s = state_;
  Result<FileFingerprint> seen = file_fingerprint(manifest_path_);
  if (!seen) return fail(manifest_unseen(sidecar_path_, manifest_path_, seen.error()));
  const FileFingerprint fp = *seen;
  if (fp == s.manifest_fingerprint) return false;
  ReplicationManifest file = MORVID_TRY(decode_manifest_envelope(manifest_path_));
  file.ensure_active_segment(file.head_log_index);
  s.manifest_fingerprint = fp;
  const bool segment_changed = file.active_segment_id != s.manifest.active_segment_id;
  if (file.epoch != s.manifest.epoch) {
    s.fenced = true;
    s.manifest = std::move(file);
    epoch_fence_->value.store(s.manifest.epoch);
    if (segment_changed) MORVID_TRY(switch_append_store(s.manifest.active_segment_id));
    return true;
  }
  if (!segment_changed) {
    s.manifest.retained_floor = std::max(s.manifest.retained_floor, file.retained_floor);
    return false;
  }
  s.fenced = true;
  s.manifest = std::move(file);
  epoch_fence_->value.store(s.manifest.epoch);
  MORVID_TRY(switch_append_store(s.manifest.active_segment_id));
  return false;
}

Status PrimaryReplication::flush_log() {
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  if (read_only_ || state_.closed) return {};
  return sync_manifest();
}

void PrimaryReplication::note_checkpointed() {
  std::lock_guard state(state_lock_);
  state_.durable_head = state_.manifest.head_log_index;
}

Result<std::pair<uint64_t, uint64_t>> PrimaryReplication::run_retention() {
  if (read_only_) return fail(DbError::Kind::ReadOnly);
  // Before the mutexes: its wait may run signal handlers.
  const ReplicaProgressLock progress = MORVID_TRY(take_progress_lock());
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  const bool fenced = MORVID_TRY(refresh_manifest_if_changed());
  if (fenced || s.fenced) return invalid_replication(kFencedText);

  s.replica_progress = MORVID_TRY(progress.load());
  // The manifest written below names every frame: they go to stable storage first.
  MORVID_TRY(flush_and_sync());

  const ReplicationManifest& cur = s.manifest;
  const uint64_t entry_floor =
      cur.head_log_index > retention_min_entries_ ? cur.head_log_index - retention_min_entries_ : 0;
  std::optional<uint64_t> replica_floor;
  for (const auto& [id, p] : s.replica_progress) {
    if (p.epoch != cur.epoch) continue;
    const uint64_t f = sat_inc(p.applied_log_index);
    replica_floor = replica_floor ? std::min(*replica_floor, f) : f;
  }
  uint64_t wanted = replica_floor ? std::min(entry_floor, *replica_floor) : entry_floor;
  // At sync off a crash loses the commits after the last checkpoint, and a
  // reopen's next epoch follows the last frame whose commit the database
  // holds: that frame stays, so that it is found (were it pruned with the
  // frames after it, nothing would tell where the lost commits begin).
  if (marks_unclean_) wanted = std::min(wanted, s.durable_head);
  const uint64_t floor = std::max(cur.retained_floor, wanted);
  std::optional<int64_t> cutoff_ns;
  if (retention_min_age_ms_) {
    const uint64_t age_ns = *retention_min_age_ms_ > UINT64_MAX / 1000000 ? UINT64_MAX : *retention_min_age_ms_ * 1000000;
    const uint64_t now = wall_clock_ns();
    cutoff_ns = now > age_ns ? static_cast<int64_t>(now - age_ns) : -1;
  }

  std::vector<SegmentMeta> kept;
  std::vector<uint64_t> pruned;
  for (const SegmentMeta& seg : cur.segments) {
    const bool candidate = seg.id != cur.active_segment_id && seg.end_log_index != 0 && seg.end_log_index < floor;
    bool prune = candidate;
    if (candidate && cutoff_ns) {
      auto info = stat_path(segment_path(sidecar_path_, seg.id));
      if (!info) {
        if (info.error().os_code() != ENOENT) return fail(info.error());
      } else {
        prune = info->mtime_ns <= *cutoff_ns;
      }
    }
    if (prune) {
      pruned.push_back(seg.id);
    } else {
      kept.push_back(seg);
    }
  }
  ReplicationManifest next = cur;
  next.segments = std::move(kept);
  next.ensure_active_segment(next.head_log_index);
  next.retained_floor = floor;
  MORVID_TRY(write_replication_manifest(manifest_path_, next));
  s.manifest_fingerprint = MORVID_TRY(file_fingerprint(manifest_path_));
  s.manifest = std::move(next);
  s.manifest_behind = false;
  s.appends_since_refresh = 0;
  for (uint64_t id : pruned) {
    const std::string path = segment_path(sidecar_path_, id);
    if (!MORVID_TRY(side_file_exists(path))) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(DbError::io(errno));
  }
  // And those an earlier one left behind.
  MORVID_TRY(remove_pruned_segments(sidecar_path_, s.manifest));
  return std::pair<uint64_t, uint64_t>{pruned.size(), floor};
}

Status PrimaryReplication::report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                                   uint64_t applied_log_index) {
  if (read_only_) return fail(DbError::Kind::ReadOnly);
  const ReplicaProgressLock progress = MORVID_TRY(take_progress_lock());
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  const bool fenced = MORVID_TRY(refresh_manifest_if_changed());
  if (fenced || s.fenced) return invalid_replication(kFencedText);
  if (epoch != s.manifest.epoch) {
    return invalid_replication("replica progress epoch mismatch: reported " + std::to_string(epoch) +
                               ", primary epoch " + std::to_string(s.manifest.epoch));
  }
  MORVID_TRY(progress.update(replica_id, epoch, applied_log_index));
  s.replica_progress[replica_id] = ReplicaProgress{epoch, applied_log_index};
  return {};
}

Status PrimaryReplication::end_lost_tail(bool commits_lost) {
  if (!lost_tail_) return {};
  const LostTail tail = *std::exchange(lost_tail_, std::nullopt);
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  if (s.manifest.head_log_index >= tail.last) return {};
  // No index is given to a second commit: appends go on after the tail.
  s.manifest.head_log_index = tail.last;
  if (SegmentMeta* seg = s.manifest.find_segment(s.manifest.active_segment_id)) {
    seg->end_log_index = std::max(seg->end_log_index, tail.last);
  }
  s.manifest_behind = true;
  if (commits_lost) {
    epoch_owed_ = true;
  } else {
    // Their commits stay in the history: a replica that applied their
    // frames goes on, one that did not needs a reseed.
    held_through_ = LogPosition{s.manifest.epoch, tail.last};
  }
  return {};
}

Result<HeldFrames> PrimaryReplication::begin_epoch_after_crash(const HeldCommits& held) {
  if (!epoch_owed_) return HeldFrames{};
  const ReplicaProgressLock progress = MORVID_TRY(take_progress_lock());
  std::lock_guard epochs(epoch_change_mutex_);
  ReplicationManifest m;
  {
    std::lock_guard sidecar(*sidecar_mutex_);
    std::lock_guard state(state_lock_);
    // The frames appended since the open (a lost tail's commits taken back)
    // are read from the file below.
    MORVID_TRY(state_.segment_log.flush());
    m = state_.manifest;
  }
  const HeldFrames found = MORVID_TRY(find_held_frames(sidecar_path_, m, held));
  std::optional<StartAfter> start;  // none: the new epoch records no start
  if (found.last_held) start = StartAfter{found.last_held->at};
  if (!start && found.first) {
    // The database holds none of the frames left. When retention pruned
    // frames before them, whether it holds their commits is not known (a
    // backup older than the frames left, restored over the database): the
    // new epoch follows none of the history, so that no token of it is
    // reached and every replica past its start asks for a reseed.
    const LogPosition first = *found.first;
    start = first.log_index > 1 ? StartAfter{std::nullopt}
                                : StartAfter{LogPosition{first.epoch, first.log_index - 1}};
  }
  // Recorded also when the last frame is the head: the frames of the last
  // commits may have been in memory only, their indexes given out with
  // their tokens, and those tokens name no commit of the new epoch. A log
  // that never held a frame begins its history afresh.
  if (!start && m.head_log_index == 0) start = StartAfter{LogPosition{0, 0}};
  // A history with no frame left since its last start (whose frames were
  // all in memory) goes on from where that start began it.
  if (!start && !found.first) {
    if (const EpochStart* s = last_start(m)) start = StartAfter{s->follows};
  }
  if (held_through_ && (!start || start->follows < *held_through_)) start = StartAfter{held_through_};
  if (off_history_) start = StartAfter{std::nullopt};
  MORVID_TRY(promote(progress, start));
  epoch_owed_ = false;
  if (start && !start->follows) unknown_data_base_ = latest_start_base();
  std::lock_guard state(state_lock_);
  if (start) state_.durable_head = std::min(state_.durable_head, start->follows ? start->follows->log_index : 0);
  MORVID_TRY(set_unclean_mark(marks_unclean_));
  return found;
}

void PrimaryReplication::set_epoch_recorder(EpochRecorder recorder, uint64_t reached, bool history_cut) {
  std::lock_guard epochs(epoch_change_mutex_);
  epoch_recorder_ = std::move(recorder);
  std::lock_guard state(state_lock_);
  epoch_reached_ = reached;
  history_cut_ = history_cut;
}

Status PrimaryReplication::record_epoch(uint64_t epoch, bool history_cut) {
  if (epoch_recorder_) MORVID_TRY(epoch_recorder_(epoch, history_cut));
  std::lock_guard state(state_lock_);
  epoch_reached_ = std::max(epoch_reached_, epoch);
  history_cut_ = history_cut_ || history_cut;
  return {};
}

Status PrimaryReplication::record_current_epoch() {
  if (read_only_) return {};
  std::lock_guard epochs(epoch_change_mutex_);
  uint64_t epoch = 0;
  bool cut = false;
  {
    std::lock_guard state(state_lock_);
    epoch = state_.manifest.epoch;
    // A sync-off log's history may leave frames out: a crash can lose
    // commits whose frames, and tokens, went out, and only the sidecar's
    // unclean mark would tell a later open (not one that finds no log).
    cut = !state_.manifest.epoch_starts.empty() || marks_unclean_;
    if (epoch <= epoch_reached_ && (!cut || history_cut_)) return {};
  }
  return record_epoch(epoch, cut);
}

bool PrimaryReplication::leaves_out(LogPosition p) const {
  std::lock_guard state(state_lock_);
  return is_superseded(state_.manifest, p);
}

std::optional<LogPosition> PrimaryReplication::latest_start_base() const {
  std::lock_guard state(state_lock_);
  const EpochStart* s = last_start(state_.manifest);
  if (!s) return std::nullopt;
  return LogPosition{s->epoch, s->first_log_index == 0 ? 0 : s->first_log_index - 1};
}

bool PrimaryReplication::behind_recorded_epoch() const {
  std::lock_guard state(state_lock_);
  return epoch_reached_ > state_.manifest.epoch;
}

Status PrimaryReplication::continue_after(LogPosition through) {
  if (!never_appended_ || read_only_ || latest_start_base() == through) return {};
  return begin_history_after(through, false);
}

bool PrimaryReplication::history_begins_at(LogPosition p) const {
  std::lock_guard state(state_lock_);
  const ReplicationManifest& m = state_.manifest;
  if (p == LogPosition{m.epoch, m.head_log_index}) return true;
  // Promotions since a start that no frame followed begin nothing new.
  const EpochStart* s = start_with_no_frame(m);
  return s && s->follows == p;
}

Status PrimaryReplication::restart_after(LogPosition through) {
  if (recovered_last_ || read_only_) return {};
  MORVID_TRY(begin_history_after(through, true));
  never_appended_ = true;
  return {};
}

Status PrimaryReplication::begin_history_after(LogPosition through, bool restart) {
  std::lock_guard epochs(epoch_change_mutex_);
  uint64_t epoch = 0;
  bool cut_before = false;
  {
    std::lock_guard state(state_lock_);
    const uint64_t used = std::max(through.epoch, epoch_reached_);
    // Only a first epoch, none of whose frames the snapshot holds: the
    // earlier log framed the database's logged commits from index 1, as this
    // one does, unless its history left frames out (a restore dropped
    // commits whose tokens went out).
    if (!restart && !history_cut_ && through.log_index == 0 && used <= 1) return {};
    const uint64_t last = std::max(state_.manifest.epoch, used);
    if (last >= kMaxReplicationEpoch) return no_epoch_after(last);
    epoch = last + 1;
    cut_before = history_cut_;
  }
  // On record before any manifest names it (the same for every epoch change).
  MORVID_TRY(record_epoch(epoch, true));
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  ReplicationManifest next = s.manifest;
  const uint64_t first = sat_inc(through.log_index);
  next.epoch = epoch;
  next.head_log_index = through.log_index;
  next.retained_floor = std::max(next.retained_floor, first);
  if (restart) {
    // The log holds no frame: its history so far is dropped whole, the new
    // start and the flag supersede every token it named.
    next.retained_floor = first;
    next.epoch_starts.clear();
  }
  if (cut_before && through.epoch > 1) {
    // Where the earlier history left frames out, its tokens of the epochs
    // before `through`'s may name lost commits: as far as this log tells,
    // `through`'s epoch follows none of them. (Its first index lies below
    // the floor, so no replica is sent to it.)
    next.epoch_starts.push_back(EpochStart{through.epoch, through.log_index, std::nullopt});
  }
  next.epoch_starts.push_back(EpochStart{next.epoch, first, through});
  SegmentMeta* seg = next.find_segment(next.active_segment_id);
  seg->start_log_index = first;
  seg->end_log_index = through.log_index;
  MORVID_TRY(write_replication_manifest(manifest_path_, next));
  auto fp = file_fingerprint(manifest_path_);
  s.manifest_fingerprint = fp ? *fp : FileFingerprint{};
  s.manifest = std::move(next);
  s.manifest_behind = false;
  s.durable_head = s.manifest.head_log_index;
  epoch_fence_->value.store(s.manifest.epoch);
  return {};
}

void PrimaryReplication::note_settled() {
  std::lock_guard state(state_lock_);
  settled_ = true;
}

std::optional<LogPosition> PrimaryReplication::logged_through() const {
  std::lock_guard state(state_lock_);
  if (!settled_ || state_.fenced || epoch_fence_->value.load() > state_.manifest.epoch) return std::nullopt;
  return LogPosition{state_.manifest.epoch, state_.manifest.head_log_index};
}

Result<uint64_t> PrimaryReplication::promote_to_next_epoch() {
  if (read_only_) return fail(DbError::Kind::ReadOnly);
  // Before any lock of ours: its wait may run signal handlers.
  const ReplicaProgressLock progress = MORVID_TRY(take_progress_lock());
  std::lock_guard epochs(epoch_change_mutex_);
  return promote(progress, std::nullopt);
}

Result<uint64_t> PrimaryReplication::promote(const ReplicaProgressLock& progress, std::optional<StartAfter> start) {
  if (read_only_) return fail(DbError::Kind::ReadOnly);
  uint64_t from = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard sidecar(*sidecar_mutex_);
    std::lock_guard state(state_lock_);
    const bool fenced = MORVID_TRY(refresh_manifest_if_changed());
    if (fenced || state_.fenced) return state_.manifest.epoch;
    from = state_.manifest.epoch;
    const uint64_t last = std::max(from, epoch_reached_);
    if (last >= kMaxReplicationEpoch) return no_epoch_after(last);
    epoch = last + 1;
  }
  MORVID_TRY(record_epoch(epoch, start.has_value()));
  std::lock_guard sidecar(*sidecar_mutex_);
  std::lock_guard state(state_lock_);
  State& s = state_;
  const bool fenced = MORVID_TRY(refresh_manifest_if_changed());
  if (fenced || s.fenced) return s.manifest.epoch;
  // Only a fence moves the epoch while epoch_change_mutex_ is held.
  if (s.manifest.epoch != from) return fail(DbError::Kind::Internal, "the epoch moved during a promotion");

  ReplicationManifest next = s.manifest;
  next.epoch = epoch;
  next.active_segment_id = sat_inc(next.active_segment_id);
  next.segments.push_back(SegmentMeta{next.active_segment_id, sat_inc(next.head_log_index), next.head_log_index, 0});
  // Indexes go on from the head, so that none is given twice; the frames
  // after what the start follows are left out of the history.
  if (start) next.epoch_starts.push_back(EpochStart{next.epoch, sat_inc(next.head_log_index), start->follows});

  // The new segment exists before any manifest names it, and the old one's
  // buffered frames are on stable storage, ending it, before the epoch
  // changes (one sync for the frames and the cut of the zeros ahead).
  MORVID_TRY(s.segment_log.end_at_last_frame(s.unsynced));
  s.unsynced = false;
  const std::string next_path = segment_path(sidecar_path_, next.active_segment_id);
  SegmentLogStore store = MORVID_TRY(SegmentLogStore::create_append(
      next_path, segment_buffer_bytes_, zero_ahead_, segment_max_bytes_, env_, write_mode_));
  const uint64_t store_bytes = store.logical_size();
  if (auto st = write_replication_manifest(manifest_path_, next); !st) {
    store.close();
    (void)::unlink(next_path.c_str());
    return fail(st.error());
  }
  // From here the promotion is finished before anything is reported.
  auto fp = file_fingerprint(manifest_path_);
  s.manifest_fingerprint = fp ? *fp : FileFingerprint{};
  s.segment_log = std::move(store);
  s.active_segment_bytes = store_bytes;
  s.manifest = std::move(next);
  s.manifest_behind = false;
  // last_token stays: the commits it reached are this primary's own
  // (has_observed leaves out those a new epoch's start drops).
  s.replica_progress.clear();
  s.fenced = false;
  s.appends_since_refresh = 0;
  epoch_fence_->value.store(s.manifest.epoch);
  MORVID_TRY(progress.clear());
  return s.manifest.epoch;
}

bool PrimaryReplication::has_observed(const CommitToken& token) const {
  std::lock_guard state(state_lock_);
  const std::optional<CommitToken>& last = state_.last_token;
  return last && token_reached(*last, token) && !is_superseded(state_.manifest, {token.epoch, token.log_index});
}

PrimaryReplicationStatus PrimaryReplication::status() const {
  std::lock_guard state(state_lock_);
  PrimaryReplicationStatus st;
  st.epoch = state_.manifest.epoch;
  st.head_log_index = state_.manifest.head_log_index;
  st.retained_floor = state_.manifest.retained_floor;
  st.sidecar_path = sidecar_path_;
  st.last_token = state_.last_token;
  st.append_attempts = append_attempts_.load();
  st.append_failures = append_failures_.load();
  st.append_successes = append_successes_.load();
  for (const auto& [id, p] : state_.replica_progress) st.replica_lags.push_back(ReplicaLag{id, p.epoch, p.applied_log_index});
  return st;  // std::map keeps the ids in byte order
}

}  // namespace morvid
