// The primary runtime on its own: open, appends and tokens, rotation,
// retention, progress reports, promotion and fencing, recovery of the log
// head after a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_mode.h"
#include "core/single_file/db.h"
#include "engine/engine.h"
#include "platform/fault_env.h"
#include "platform/power_loss_env.h"
#include "replication/commit_payload.h"
#include "replication/engine_open.h"
#include "replication/primary.h"
#include "storage_test_support.h"
#include "util/checksum.h"

namespace morvid {
namespace {

std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrimaryTest : public TempDirTest {
 protected:
  std::string sidecar() const { return path("db.morvid.replication"); }
  std::string seg(uint64_t id) const { return segment_path(sidecar(), id); }
  PrimaryOptions options(SyncMode mode = SyncMode::Full) const {
    PrimaryOptions o;
    o.db_path = path("db.morvid");
    o.sync_mode = mode;
    return o;
  }
  std::unique_ptr<PrimaryReplication> open(const PrimaryOptions& o) {
    auto p = PrimaryReplication::open(o);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  ReplicationManifest manifest() const {
    auto m = decode_manifest_envelope(sidecar() + "/manifest.json");
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : ReplicationManifest{};
  }
  static CommitToken append(PrimaryReplication& p, uint64_t txid, size_t n = 8) {
    auto t = p.append_commit(txid, Bytes(n, static_cast<uint8_t>(txid)));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : CommitToken{};
  }
};

TEST_F(PrimaryTest, FreshSidecarAndFirstFrame) {
  auto p = open(options());
  for (const char* f : {"primary.lock", "manifest.json", "segment-00000000000000000001.rlog"}) {
    EXPECT_TRUE(std::filesystem::exists(sidecar() + "/" + f)) << f;
  }
  EXPECT_EQ(std::filesystem::file_size(seg(1)), 0u);
  EXPECT_EQ(manifest(), ReplicationManifest::initial());
  PrimaryReplicationStatus st = p->status();
  EXPECT_EQ(st.epoch, 1u);
  EXPECT_EQ(st.head_log_index, 0u);
  EXPECT_EQ(st.sidecar_path, sidecar());
  EXPECT_FALSE(st.last_token);
  EXPECT_TRUE(st.replica_lags.empty());

  const Bytes records{1, 2, 3, 4, 5, 6, 7, 8};
  auto token = p->append_commit(7, records);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (CommitToken{1, 1}));

  // Sync full: the frame carries its CRC and is in the file at once.
  Bytes payload{'R', 'P', 'L', '1', 7, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
  payload.insert(payload.end(), records.begin(), records.end());
  Bytes expect{'R', 'L', 'O', 'G', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0};
  const uint32_t crc = crc32(payload.data(), payload.size());
  for (int i = 0; i < 4; ++i) expect.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  expect.insert(expect.end(), payload.begin(), payload.end());
  // Zeros follow it, written ahead for the appends to come.
  EXPECT_EQ(read_text(seg(1)), std::string(expect.begin(), expect.end()) + std::string(kSegmentZeroAhead, '\0'));

  // The manifest is brought up to date where the log is made durable, not
  // at every append.
  EXPECT_EQ(manifest(), ReplicationManifest::initial());
  ASSERT_TRUE(p->flush_log());
  ReplicationManifest m = manifest();
  EXPECT_EQ(m.head_log_index, 1u);
  EXPECT_EQ(m.segments, (std::vector<SegmentMeta>{{1, 1, 1, 56}}));
  st = p->status();
  EXPECT_EQ(st.last_token, (CommitToken{1, 1}));
  EXPECT_EQ(st.append_attempts, 1u);
  EXPECT_EQ(st.append_successes, 1u);

  // An empty record buffer still appends a 48-byte frame.
  EXPECT_EQ(append(*p, 8, 0), (CommitToken{1, 2}));
  ASSERT_TRUE(p->close());
  EXPECT_EQ(std::filesystem::file_size(seg(1)), 56u + 48u);
}

TEST_F(PrimaryTest, SyncOffKeepsFramesInMemoryUntilClose) {
  // Frames without a CRC are whole only when their records decode: these
  // carry none.
  {
    auto p = open(options(SyncMode::Off));
    for (uint64_t i = 1; i <= 512; ++i) append(*p, i, 0);
    EXPECT_EQ(std::filesystem::file_size(seg(1)), 0u);  // all frames still in memory
    EXPECT_EQ(manifest().head_log_index, 0u);
  }  // closing writes the buffered frames, and the manifest names them
  EXPECT_EQ(manifest().head_log_index, 512u);
  EXPECT_EQ(manifest().segments[0], (SegmentMeta{1, 1, 512, 512u * 48u}));
  EXPECT_EQ(std::filesystem::file_size(seg(1)), 512u * 48u);
  auto p = open(options(SyncMode::Off));
  EXPECT_EQ(append(*p, 513, 0), (CommitToken{1, 513}));
}

// What each sync mode leaves in the segment file when an append returns, and
// what the manifest names after a close and after flush_log.
TEST_F(PrimaryTest, WhereFramesStandBySyncMode) {
  struct Case {
    SyncMode mode;
    bool in_file_at_once;
  };
  for (const Case& c : {Case{SyncMode::Full, true}, Case{SyncMode::Normal, true}, Case{SyncMode::Off, false}}) {
    std::filesystem::remove_all(sidecar());
    auto p = open(options(c.mode));
    append(*p, 1);
    append(*p, 2);
    // Sync full and normal put zeros after the first frame, and the second
    // went there.
    const uint64_t written = c.mode != SyncMode::Off ? 56u + kSegmentZeroAhead : 2u * 56u;
    EXPECT_EQ(std::filesystem::file_size(seg(1)), c.in_file_at_once ? written : 0u) << int(c.mode);
    ASSERT_TRUE(p->flush_log());
    EXPECT_EQ(std::filesystem::file_size(seg(1)), written) << int(c.mode);
    EXPECT_EQ(manifest().head_log_index, 2u) << int(c.mode);
    // Sync off marks the sidecar unclean from open to close.
    EXPECT_EQ(read_text(sidecar() + "/primary.lock"), c.mode == SyncMode::Off ? "1" : "") << int(c.mode);
    append(*p, 3);
    ASSERT_TRUE(p->close());
    EXPECT_EQ(read_text(sidecar() + "/primary.lock"), c.mode == SyncMode::Off ? "0" : "") << int(c.mode);
    EXPECT_EQ(manifest().head_log_index, 3u) << int(c.mode);
    EXPECT_EQ(manifest().segments, (std::vector<SegmentMeta>{{1, 1, 3, 3u * 56u}})) << int(c.mode);
    EXPECT_EQ(std::filesystem::file_size(seg(1)), 3u * 56u);
    auto refused = p->append_commit(4, Bytes(8, 4));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid replication state: replication log is closed");
  }
}

TEST_F(PrimaryTest, RotationOnTinySegments) {
  for (uint64_t max : {0, 1}) {
    std::filesystem::remove_all(sidecar());
    PrimaryOptions o = options();
    o.segment_max_bytes = max;
    auto p = open(o);
    append(*p, 1);
    ReplicationManifest m = manifest();
    EXPECT_EQ(m.active_segment_id, 2u);
    EXPECT_EQ(m.segments, (std::vector<SegmentMeta>{{1, 1, 1, 56}, {2, 2, 1, 0}}));
    EXPECT_TRUE(std::filesystem::exists(seg(2)));
    EXPECT_EQ(append(*p, 2), (CommitToken{1, 2}));
    EXPECT_EQ(std::filesystem::file_size(seg(2)), 56u);
    EXPECT_EQ(manifest().active_segment_id, 3u);
  }
}

TEST_F(PrimaryTest, Retention) {
  PrimaryOptions o = options();
  o.segment_max_bytes = 1;
  o.retention_min_entries = 10;
  auto p = open(o);
  auto r = p->run_retention();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{0, 0}));  // fresh: nothing, manifest still rewritten

  for (uint64_t i = 1; i <= 30; ++i) append(*p, i);  // segments 1..30 hold one frame each; 31 is active
  // A replica of the current epoch holds the floor; one of an older epoch does not.
  ASSERT_TRUE(update_replica_progress(sidecar(), "old", 0, 1));
  ASSERT_TRUE(p->report_replica_progress("slow", 1, 14));
  r = p->run_retention();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{14, 15}));
  EXPECT_FALSE(std::filesystem::exists(seg(14)));
  EXPECT_TRUE(std::filesystem::exists(seg(15)));
  EXPECT_EQ(manifest().retained_floor, 15u);
  EXPECT_EQ(manifest().segments.front().id, 15u);

  // Without a replica the entry window decides; a file already gone counts.
  ASSERT_TRUE(p->report_replica_progress("slow", 1, 1000));
  std::filesystem::remove(seg(16));
  r = p->run_retention();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{5, 20}));
  EXPECT_EQ(p->status().retained_floor, 20u);
  // The floor never goes down.
  ASSERT_TRUE(p->report_replica_progress("slow", 1, 2));
  EXPECT_EQ(p->run_retention()->second, 20u);

  auto mismatch = p->report_replica_progress("x", 0, 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Invalid replication state: replica progress epoch mismatch: reported 0, primary epoch 1");
}

TEST_F(PrimaryTest, RetentionMinimumAge) {
  PrimaryOptions o = options();
  o.segment_max_bytes = 1;
  o.retention_min_entries = 0;
  o.retention_min_ms = 3600 * 1000;
  auto p = open(o);
  for (uint64_t i = 1; i <= 4; ++i) append(*p, i);
  std::filesystem::remove(seg(2));
  auto r = p->run_retention();  // young segments stay; the one deleted by hand is dropped
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{1, 4}));
  EXPECT_TRUE(std::filesystem::exists(seg(1)));
  EXPECT_EQ(manifest().segments.size(), 4u);
}

TEST_F(PrimaryTest, PromotionAndFencing) {
  auto a = open(options());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->report_replica_progress("r", 1, 0));

  auto epoch = a->promote_to_next_epoch();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 2u);
  ReplicationManifest m = manifest();
  EXPECT_EQ(m.epoch, 2u);
  EXPECT_EQ(m.active_segment_id, 2u);
  EXPECT_EQ(m.segments, (std::vector<SegmentMeta>{{1, 1, 0, 0}, {2, 1, 0, 0}}));
  EXPECT_EQ(std::filesystem::file_size(seg(2)), 0u);
  EXPECT_EQ(read_text(sidecar() + "/replica-progress.json"), R"({"version":1,"replicas":{}})");
  EXPECT_EQ(append(*a, 1), (CommitToken{2, 1}));

  // A manifest of a newer epoch, as a primary elsewhere writes it after
  // taking over: noticed at the next refresh, it fences this one for good.
  ASSERT_TRUE(a->flush_log());
  m = manifest();
  m.epoch = 3;
  ASSERT_TRUE(write_replication_manifest(sidecar() + "/manifest.json", m));
  for (int i = 0; i < 2; ++i) {
    auto t = a->append_commit(9, Bytes(8, 9));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "Invalid replication state: stale primary is fenced for writes");
    EXPECT_EQ(a->check_append(8).error().message(), "Invalid replication state: stale primary is fenced for writes");
  }
  EXPECT_EQ(a->status().append_failures, 4u);  // the checks count as failed attempts too
  EXPECT_EQ(a->status().append_attempts, 5u);
  EXPECT_EQ(a->run_retention().error().message(), "Invalid replication state: stale primary is fenced for writes");
  const std::string before = read_text(sidecar() + "/manifest.json");
  auto fenced = a->promote_to_next_epoch();  // adopts the newer manifest, promotes nothing
  ASSERT_TRUE(fenced);
  EXPECT_EQ(*fenced, 3u);
  a.reset();  // a fenced primary's close leaves the newer manifest alone
  EXPECT_EQ(read_text(sidecar() + "/manifest.json"), before);

  auto c = open(options());
  EXPECT_EQ(append(*c, 2), (CommitToken{3, 2}));
}

TEST_F(PrimaryTest, PromotionFinishesOnceTheManifestIsWritten) {
  auto a = open(options());
  append(*a, 1);
  // The progress file cannot be replaced (no file replaces a folder): the
  // last step of the promotion fails.
  std::filesystem::create_directories(sidecar() + "/replica-progress.json/in");
  auto epoch = a->promote_to_next_epoch();
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().kind(), DbError::Kind::Io);
  // The manifest names epoch 2, and so does everything else: the runtime,
  // the next token.
  EXPECT_EQ(manifest().epoch, 2u);
  EXPECT_EQ(a->status().epoch, 2u);
  EXPECT_EQ(a->status().last_token, (CommitToken{1, 1}));  // still this primary's own
  EXPECT_EQ(append(*a, 2), (CommitToken{2, 2}));
  a.reset();
  EXPECT_EQ(std::filesystem::file_size(seg(2)), 56u);
}

// Two primaries on one log would hand out the same indexes and write over
// each other's frames: however the sidecar is spelt, the second is refused
// while the first is open.
TEST_F(PrimaryTest, SecondPrimaryOfThisProcessIsRefused) {
  auto a = open(options());
  append(*a, 1);
  for (const std::string& spelling : {sidecar(), sidecar() + "/.", sidecar() + "/../db.morvid.replication"}) {
    PrimaryOptions o = options();
    o.sidecar_path = spelling;
    auto b = PrimaryReplication::open(o);
    ASSERT_FALSE(b) << spelling;
    EXPECT_EQ(b.error().message(), "Failed to acquire lock: primary sidecar lock is held by another database of "
                                   "this process: " + spelling + "/primary.lock");
  }
  EXPECT_EQ(append(*a, 2), (CommitToken{1, 2}));
  a.reset();
  PrimaryOptions o = options();
  o.sidecar_path = sidecar() + "/.";
  auto b = open(o);
  EXPECT_EQ(append(*b, 3), (CommitToken{1, 3}));
}

// A read-only runtime reads the log where it stands and writes nothing, not
// even a missing sidecar, a torn tail or a lagging manifest.
TEST_F(PrimaryTest, ReadOnlyWritesNothing) {
  PrimaryOptions ro = options(SyncMode::Off);
  ro.read_only = true;
  {
    auto p = open(ro);
    EXPECT_EQ(p->status().head_log_index, 0u);
    EXPECT_FALSE(std::filesystem::exists(sidecar()));
  }
  {
    auto w = open(options(SyncMode::Normal));
    for (uint64_t i = 1; i <= 3; ++i) append(*w, i);
    {
      std::fstream torn(seg(1), std::ios::binary | std::ios::in | std::ios::out);
      torn.seekp(3 * 56);
      // A torn tail where the next frame goes: a frame stored up to its magic.
      torn << std::string(4, '\0') << "\x01";
    }
    const auto written = std::filesystem::file_size(seg(1));
    auto p = open(ro);  // beside the writer: no lock taken
    EXPECT_EQ(p->status().head_log_index, 3u);  // the manifest lags; the segment tells
    EXPECT_EQ(manifest().head_log_index, 0u);
    EXPECT_EQ(p->run_retention().error().kind(), DbError::Kind::ReadOnly);
    EXPECT_EQ(p->promote_to_next_epoch().error().kind(), DbError::Kind::ReadOnly);
    EXPECT_EQ(p->report_replica_progress("r", 1, 1).error().kind(), DbError::Kind::ReadOnly);
    EXPECT_TRUE(p->flush_log());
    EXPECT_TRUE(p->close());
    EXPECT_EQ(manifest().head_log_index, 0u);
    EXPECT_EQ(std::filesystem::file_size(seg(1)), written);
    EXPECT_EQ(read_text(seg(1)).substr(3 * 56, 5), std::string(4, '\0') + "\x01");
    std::filesystem::resize_file(seg(1), 3u * 56u);
  }
}

// Run by AnotherProcessIsRefused in a fresh process of this binary (a forked
// copy would inherit the parent's lock): opens the sidecar named in the
// environment and exits with 0 when that is refused.
const testing_child::RegisterChildMode kPrimaryOpenIsRefused("primary-open-is-refused", [] {
  const char* sc = std::getenv("MORVID_TEST_SIDECAR");
  if (!sc) return 2;
  PrimaryOptions o;
  o.db_path = "unused";
  o.sidecar_path = sc;
  auto other = PrimaryReplication::open(o);
  if (other) return 1;
  const std::string expected =
      "Failed to acquire lock: primary sidecar lock is held by another process: " + std::string(sc) + "/primary.lock (";
  if (other.error().message().starts_with(expected)) return 0;
  std::fprintf(stderr, "%s\n", other.error().message().c_str());
  return 1;
});

TEST_F(PrimaryTest, AnotherProcessIsRefused) {
  auto p = open(options());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("MORVID_TEST_SIDECAR", sidecar().c_str(), 1);
    execl("/proc/self/exe", "morvid_tests", "--child=primary-open-is-refused", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PrimaryTest, HeadRecoveryCutsOnlyATornTail) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(int(mode));
    std::filesystem::remove_all(sidecar());
    {
      auto p = open(options(mode));
      for (uint64_t i = 1; i <= 3; ++i) append(*p, 10 + i);
    }
    const uint64_t good = std::filesystem::file_size(seg(1));
    const std::string intact = read_text(seg(1));
    struct Tail {
      const char* what;
      std::string bytes;
    };
    const Tail tails[] = {
        {"half a frame", intact.substr(0, 40)},
        {"stray bytes", "RL"},
        {"zeros of a grown file", std::string(100, '\0')},
        {"a whole frame with a torn payload", intact.substr(0, 55) + "X"},
        {"a frame torn in zeros written ahead", intact.substr(0, 50) + std::string(1000, '\0')},
        // A sync-full frame is written with its magic zero, which is written
        // once the commit is durable in the database: the database's log
        // gives the commit back at this index.
        {"a frame whose magic was not written", std::string(4, '\0') + intact.substr(4, 52)},
        {"the same in zeros written ahead", std::string(4, '\0') + intact.substr(4, 52) + std::string(1000, '\0')},
        {"one cut short", std::string(4, '\0') + intact.substr(4, 30)},
    };
    for (const Tail& t : tails) {
      std::ofstream(seg(1), std::ios::binary | std::ios::app) << t.bytes;
      auto p = open(options(mode));
      ASSERT_TRUE(p) << t.what;
      EXPECT_EQ(std::filesystem::file_size(seg(1)), good) << t.what;
      EXPECT_EQ(p->recovered_last()->txid, 13u);
      EXPECT_EQ(p->status().head_log_index, 3u);
    }
    {
      auto p = open(options(mode));
      EXPECT_EQ(append(*p, 14), (CommitToken{1, 4}));  // no index given twice
    }

    // Damage before the tail still fails the open.
    std::string damaged = read_text(seg(1));
    damaged[40] ^= 1;  // first frame's payload
    std::ofstream(seg(1), std::ios::binary | std::ios::trunc) << damaged;
    // The refusal names the segment as the replication log's, the frame
    // and its byte.
    auto refusal = [&](const std::string& at, const std::string& cause) {
      return "Invalid replication state: replication log segment " + seg(1) + " is damaged at its frame " + at +
             ": " + cause + ", and whole frames follow. The database file is not affected: put back a copy of "
             "that segment file, or move the sidecar directory aside and replace every replica by a new one "
             "bootstrapped from this database";
    };
    auto crc = PrimaryReplication::open(options(mode));
    ASSERT_FALSE(crc);
    const std::string crc_text = crc.error().message();
    const std::string crc_head = refusal("1, byte 0", "CRC mismatch: stored");
    EXPECT_EQ(crc_text.substr(0, crc_head.find("CRC") + 20), crc_head.substr(0, crc_head.find("CRC") + 20));
    damaged[40] ^= 1;
    damaged[56] = 'X';  // second frame's magic
    std::ofstream(seg(1), std::ios::binary | std::ios::trunc) << damaged;
    auto magic = PrimaryReplication::open(options(mode));
    ASSERT_FALSE(magic);
    EXPECT_EQ(magic.error().message(),
              refusal("2 (the one after 1:1), byte 56", "invalid replication frame magic: 0x474F4C58"));
    // Zeros with a whole frame after them are damage too, not a tail.
    std::fill(damaged.begin() + 56, damaged.begin() + 112, '\0');
    std::ofstream(seg(1), std::ios::binary | std::ios::trunc) << damaged;
    auto zeros = PrimaryReplication::open(options(mode));
    ASSERT_FALSE(zeros);
    EXPECT_EQ(zeros.error().message(),
              refusal("2 (the one after 1:1), byte 56", "invalid replication frame magic: 0x00000000"));
  }
}

// Sync full writes zeros ahead of its frames: a segment the primary leaves,
// by rotation or close, ends with its last frame; one a crash left with its
// zeros is cut to its frames at the next open, which goes on from there.
TEST_F(PrimaryTest, ZerosWrittenAheadOfTheFrames) {
  PrimaryOptions o = options();
  o.segment_max_bytes = 200;
  {
    auto p = open(o);
    for (uint64_t i = 1; i <= 3; ++i) append(*p, i);
    EXPECT_EQ(std::filesystem::file_size(seg(1)), 200u);  // zeros up to the rotation size
    append(*p, 4);  // 224 bytes: segment 2 takes the next frame
    EXPECT_EQ(std::filesystem::file_size(seg(1)), 224u);
    EXPECT_EQ(manifest().segments.front(), (SegmentMeta{1, 1, 4, 224}));
    append(*p, 5);
    EXPECT_EQ(std::filesystem::file_size(seg(2)), 200u);
    ASSERT_TRUE(p->flush_log());
    EXPECT_EQ(manifest().segments.back(), (SegmentMeta{2, 5, 5, 56}));
    append(*p, 6);
    // What a crash leaves: the frames and the zeros after them.
    const std::string crashed = read_text(seg(2));
    ASSERT_TRUE(p->close());
    EXPECT_EQ(std::filesystem::file_size(seg(2)), 112u);
    std::ofstream(seg(2), std::ios::binary | std::ios::trunc) << crashed;
  }
  ASSERT_EQ(std::filesystem::file_size(seg(2)), 200u);
  auto p = open(o);
  EXPECT_EQ(std::filesystem::file_size(seg(2)), 112u);
  EXPECT_EQ(p->status().head_log_index, 6u);
  EXPECT_EQ(p->recovered_last()->txid, 6u);
  EXPECT_EQ(append(*p, 7), (CommitToken{1, 7}));
  // A promotion leaves the segment as a rotation does.
  ASSERT_EQ(p->promote_to_next_epoch(), 2u);
  EXPECT_EQ(append(*p, 8), (CommitToken{2, 8}));
  const std::string bytes = read_text(seg(2));
  ASSERT_EQ(bytes.size(), 168u);
  for (uint64_t at = 0, index = 5; at < bytes.size(); at += 56, ++index) {
    EXPECT_EQ(bytes.substr(at, 4), "RLOG");
    EXPECT_EQ(load_le<uint64_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 16), index);
  }
}

// At sync full a commit's frame is written before the database's flush and
// becomes a frame to readers only when finished: a reader (a replica) never
// sees a frame whose commit the database may still lose. An abandoned one
// leaves nothing, and its index goes to the next commit.
TEST_F(PrimaryTest, AFrameShowsOnlyOnceItsCommitIsFinished) {
  auto p = open(options());
  ASSERT_TRUE(p->overlaps_commit_flush());
  auto visible = [&] {
    auto file = File::open(seg(1), OpenMode::ReadOnly);
    EXPECT_TRUE(file);
    SegmentReader reader(std::move(*file));
    std::vector<uint64_t> indexes;
    for (;;) {
      auto frame = read_rlog_frame(reader);
      EXPECT_TRUE(frame) << frame.error().message();
      if (!frame || !*frame) return indexes;
      indexes.push_back((*frame)->log_index);
    }
  };
  ASSERT_TRUE(p->begin_commit(1, Bytes(8, 1)));
  EXPECT_TRUE(p->commit_begun());
  EXPECT_GT(std::filesystem::file_size(seg(1)), 0u);  // written ...
  EXPECT_EQ(visible(), std::vector<uint64_t>{});      // ... but no frame yet
  EXPECT_EQ(p->status().head_log_index, 0u);
  auto t = p->finish_commit();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (CommitToken{1, 1}));
  EXPECT_EQ(visible(), std::vector<uint64_t>{1});

  ASSERT_TRUE(p->begin_commit(2, Bytes(8, 2)));
  p->abandon_commit();
  EXPECT_FALSE(p->commit_begun());
  EXPECT_EQ(std::filesystem::file_size(seg(1)), 56u);  // the body went, zeros ahead with it
  EXPECT_EQ(p->status().head_log_index, 1u);
  ASSERT_TRUE(p->begin_commit(3, Bytes(8, 3)));
  EXPECT_EQ(p->finish_commit(), (CommitToken{1, 2}));
  EXPECT_EQ(visible(), (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(p->close());
  // Closed: the frames as a whole-frame append leaves them.
  const std::string bytes = read_text(seg(1));
  ASSERT_EQ(bytes.size(), 112u);
  EXPECT_EQ(bytes.substr(56, 4), "RLOG");
  p.reset();

  // Sync normal and off write their frames in one step.
  for (SyncMode mode : {SyncMode::Normal, SyncMode::Off}) {
    auto q = PrimaryReplication::open(options(mode));
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_FALSE((*q)->overlaps_commit_flush());
    EXPECT_FALSE((*q)->begin_commit(4, Bytes(8, 4)));
  }
}

// An append the file cannot take (a write cut off mid-frame at sync full,
// zeros that cannot be reserved ahead of a mapped frame at sync normal)
// fails and leaves the segment as it was before it.
TEST_F(PrimaryTest, FailedAppendTakesItsFrameBack) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(int(mode));
    std::filesystem::remove_all(sidecar());
    PrimaryOptions o = options(mode);
    o.segment_max_bytes = 200;  // the second frame goes past the zeros ahead of the first
    auto p = open(o);
    append(*p, 1);
    const uint64_t before = 56;  // the frame: the zeros ahead of it go with the failure
    // The segment may hold only 40 bytes more: the next frame does not fit.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = before + 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto t = p->append_commit(2, Bytes(100, 2));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(std::filesystem::file_size(seg(1)), before);
    EXPECT_EQ(p->status().head_log_index, 1u);
    EXPECT_EQ(p->status().append_failures, 1u);
    // Refused until reopened, without touching the log.
    EXPECT_FALSE(p->check_append(8));
    EXPECT_FALSE(p->append_commit(3, Bytes(8, 3)));
    p.reset();
    p = open(o);
    EXPECT_EQ(append(*p, 2), (CommitToken{1, 2}));
  }
}

TEST_F(PrimaryTest, SideFilesThatCannotBeReadAreErrors) {
  // A manifest that exists but cannot be read is never replaced by a fresh one.
  std::filesystem::create_directories(sidecar() + "/manifest.json");
  auto p = PrimaryReplication::open(options());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), DbError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(sidecar() + "/manifest.json"));
}

TEST_F(PrimaryTest, StatusListsReplicasInByteOrder) {
  auto p = open(options());
  for (const char* id : {"b", "a", "ab"}) ASSERT_TRUE(p->report_replica_progress(id, 1, 3));
  std::vector<std::string> ids;
  for (const ReplicaLag& l : p->status().replica_lags) ids.push_back(l.replica_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  p.reset();
  p = open(options());  // loaded from the progress file at open
  EXPECT_EQ(p->status().replica_lags.size(), 3u);
  EXPECT_FALSE(p->status().last_token);
}


// A sync-full primary under its database: the frame's sync runs beside the
// database's flush of the commit, and the frame gets its magic only once
// both are durable.
class PrimaryEngineTest : public PrimaryTest {
 protected:
  std::unique_ptr<Engine> open_primary(Env* env = nullptr) {
    EngineOptions o;
    o.core.replication_role = ReplicationRole::Primary;
    o.core.sync_mode = SyncMode::Full;
    o.core.auto_checkpoint = false;
    o.core.env = env;
    auto e = open_engine(path("db.morvid"), std::move(o));
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }
  // A commit of one new node: its id and token.
  static Result<std::pair<uint64_t, CommitToken>> commit_node(Engine& e) {
    MORVID_TRY(e.db().begin_tx(false, false));
    const uint64_t id = MORVID_TRY(e.db().tx_create_node(std::nullopt));
    std::optional<CommitToken> token = MORVID_TRY(e.db().commit_tx());
    if (!token) return fail(DbError::Kind::Internal, "no token");
    return std::pair{id, *token};
  }
  // `n` such commits, each of which must succeed.
  static std::vector<std::pair<uint64_t, CommitToken>> commit_nodes(Engine& e, int n) {
    std::vector<std::pair<uint64_t, CommitToken>> out;
    for (int i = 0; i < n; ++i) {
      auto c = commit_node(e);
      EXPECT_TRUE(c) << c.error().message();
      if (c) out.push_back(*c);
    }
    return out;
  }
  struct Frame {
    uint64_t log_index;
    uint64_t txid;
    bool operator==(const Frame&) const = default;
  };
  // The frames of a segment, and the bytes after the last one.
  std::pair<std::vector<Frame>, std::string> frames(uint64_t id = 1) const {
    auto file = File::open(seg(id), OpenMode::ReadOnly);
    EXPECT_TRUE(file);
    SegmentReader reader(std::move(*file));
    std::vector<Frame> out;
    for (;;) {
      const uint64_t at = reader.position();
      auto frame = read_rlog_frame(reader);
      EXPECT_TRUE(frame) << frame.error().message();
      if (!frame || !*frame) return {out, read_text(seg(id)).substr(at)};
      auto rpl = parse_rpl1_payload((*frame)->payload);
      EXPECT_TRUE(rpl);
      out.push_back(Frame{(*frame)->log_index, rpl ? rpl->txid : 0});
    }
  }
  static bool all_zero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  }
};

TEST_F(PrimaryEngineTest, AFailedDatabaseFlushLeavesNoFrame) {
  FaultEnv env;
  auto e = open_primary(&env);
  ASSERT_TRUE(e);
  ASSERT_TRUE(commit_node(*e));
  auto [before, tail] = frames();
  ASSERT_EQ(before.size(), 1u);
  // Every sync fails: the database's flush of the commit, and the
  // segment's beside it.
  env.arm(FaultPlan{.op = FileOp::Sync, .sticky = true});
  ASSERT_TRUE(e->db().begin_tx(false, false));
  const uint64_t lost = *e->db().tx_create_node(std::nullopt);
  ASSERT_FALSE(e->db().commit_tx());
  // No frame and no frame body: the segment ends with the first frame.
  auto [after, rest] = frames();
  EXPECT_EQ(after, before);
  EXPECT_TRUE(all_zero(rest)) << rest.size();
  EXPECT_EQ(primary_of(*e)->status().head_log_index, 1u);
  env.heal();
  (void)Engine::close(std::move(e));

  e = open_primary();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->db().tx_node_exists(lost));
  auto next = commit_node(*e);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->second, (CommitToken{1, 2}));  // the failed commit's index, given once
  EXPECT_EQ(frames().first.size(), 2u);
  ASSERT_TRUE(Engine::close(std::move(e)));
}

// The magic is written after both flushes and made durable by the next sync
// of the segment. A power loss before that loses it while the frame's body
// and its commit are durable: the reopen cuts the body and gives the commit,
// from the database's log, the same index. A checkpoint, which empties that
// log, first makes the magics durable.
TEST_F(PrimaryEngineTest, APowerLossKeepsEveryAcknowledgedFrame) {
  for (bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "checkpoint before the power loss" : "power loss after the last commit");
    std::filesystem::remove_all(path("db.morvid"));
    std::filesystem::remove_all(sidecar());
    std::vector<Frame> acknowledged;
    {
      PowerLossEnv env;
      auto e = open_primary(&env);
      ASSERT_TRUE(e);
      for (const auto& c : commit_nodes(*e, 3)) acknowledged.push_back(Frame{c.second.log_index, 0});
      ASSERT_EQ(acknowledged.size(), 3u);
      if (checkpoint) {
        ASSERT_TRUE(e->db().checkpoint());
      }
      env.cut_at(FileOp::Sync, 1);
      (void)Engine::close(std::move(e));
      ASSERT_TRUE(env.power_lost());
      ASSERT_TRUE(env.restore_synced());
    }
    auto [kept, rest] = frames();
    if (checkpoint) {
      ASSERT_EQ(kept.size(), 3u);
    } else {
      // The last frame lost its magic: to a reader the frames end before it.
      ASSERT_EQ(kept.size(), 2u);
      ASSERT_GE(rest.size(), 56u);
      EXPECT_EQ(rest.substr(0, 4), std::string(4, '\0'));
      EXPECT_FALSE(all_zero(rest));
    }
    for (size_t i = 0; i < kept.size(); ++i) acknowledged[i].txid = kept[i].txid;

    auto e = open_primary();
    ASSERT_TRUE(e);
    auto [reopened, tail] = frames();
    ASSERT_EQ(reopened.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reopened[i].log_index, acknowledged[i].log_index);
    EXPECT_EQ(std::vector<Frame>(reopened.begin(), reopened.begin() + kept.size()), kept);
    EXPECT_GT(reopened[2].txid, reopened[1].txid);
    auto next = commit_node(*e);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->second, (CommitToken{1, 4}));
    ASSERT_TRUE(Engine::close(std::move(e)));
  }
}

// A promotion forces page 0 (the new epoch recorded), then the old segment
// (its last frames, the zeros ahead cut), before the manifest names the new
// epoch. A power loss at any of those syncs, or at the close's after a
// promotion that finished, keeps every acknowledged commit, and the
// reopened primary's next token is none handed out before.
TEST_F(PrimaryEngineTest, APowerLossInAPromotionKeepsEveryCommitAndGivesNoTokenTwice) {
  for (uint64_t cut = 1;; ++cut) {
    SCOPED_TRACE("power lost at sync " + std::to_string(cut) + " from the promotion on");
    std::filesystem::remove_all(path("db.morvid"));
    std::filesystem::remove_all(sidecar());
    std::vector<uint64_t> nodes;
    std::vector<CommitToken> tokens;
    bool finished = false;
    {
      PowerLossEnv env;
      auto e = open_primary(&env);
      ASSERT_TRUE(e);
      for (const auto& [id, token] : commit_nodes(*e, 3)) {
        nodes.push_back(id);
        tokens.push_back(token);
      }
      ASSERT_EQ(tokens.size(), 3u);
      env.cut_at(FileOp::Sync, cut);
      const bool promoted = primary_of(*e)->promote_to_next_epoch().has_value();
      finished = promoted && !env.power_lost();
      (void)Engine::close(std::move(e));
      ASSERT_TRUE(env.power_lost());
      ASSERT_TRUE(env.restore_synced());
    }
    auto e = open_primary();
    ASSERT_TRUE(e);
    for (uint64_t id : nodes) EXPECT_TRUE(e->db().tx_node_exists(id)) << id;
    auto next = commit_node(*e);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), next->second), 0) << next->second.epoch << ":" << next->second.log_index;
    EXPECT_GT(next->second.log_index, tokens.back().log_index);
    if (finished) EXPECT_GE(next->second.epoch, 2u);
    ASSERT_TRUE(Engine::close(std::move(e)));
    if (finished) break;
  }
}

}  // namespace
}  // namespace morvid
