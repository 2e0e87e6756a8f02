// The sidecar's formats: manifest envelope, frames and the segment store,
// commit payloads and tokens, the replica progress file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <tuple>

#include "platform/fault_env.h"
#include "replication/commit_payload.h"
#include "replication/epoch_history.h"
#include "replication/manifest.h"
#include "replication/replica_progress.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"
#include "storage_test_support.h"
#include "util/checksum.h"

namespace morvid {
namespace {

// Reads the whole file as raw bytes; if the path cannot be opened, the stream yields nothing and
// the result is an empty string, not an error.
std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file's contents byte for byte (binary, truncating), so cases can plant exact
// encodings, including damaged or partial ones.
void write_text(const std::string& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// The exact bytes ReplicationManifest::initial() must encode to: an envelope of version and
// payload_crc32 around the compact manifest, whose one segment has end_log_index 0 below its
// start_log_index 1, which is how an empty segment is written.
constexpr std::string_view kFreshManifest =
    R"({"version":1,"payload_crc32":635827088,"manifest":{"version":1,"epoch":1,"head_log_index":0,)"
    R"("retained_floor":0,"active_segment_id":1,"segments":[{"id":1,"start_log_index":1,"end_log_index":0,)"
    R"("size_bytes":0}]}})";

using ReplicationLog = TempDirTest;

// Segment ids are zero-padded to 20 digits, the width of the largest uint64_t. A file path gets
// ".replication" appended, while a path ending in a slash gets a fixed directory name inside it.
TEST(ReplicationPaths, NamesAndDefaults) {
  EXPECT_EQ(segment_file_name(42), "segment-00000000000000000042.rlog");
  EXPECT_EQ(default_sidecar_path("data/graph.morvid"), "data/graph.morvid.replication");
  EXPECT_EQ(default_sidecar_path("graph.morvid"), "graph.morvid.replication");
  EXPECT_EQ(default_sidecar_path("data/"), "data/replication-sidecar");
}

TEST_F(ReplicationLog, ManifestBytesAndVerifiedRead) {
  const std::string p = path("sc/manifest.json");
  ASSERT_TRUE(write_replication_manifest(p, ReplicationManifest::initial()));
  EXPECT_EQ(read_text(p), kFreshManifest);
  // The write leaves no ".tmp" file beside the manifest once it has returned successfully.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  auto back = decode_manifest_envelope(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ReplicationManifest::initial());

  // Other spacing and key order hold the same values and read back.
  write_text(p, "{ \"manifest\" : {\"segments\":[{\"size_bytes\":0,\"end_log_index\":0,\"start_log_index\":1,\"id\":1}],"
                "\"epoch\":1,\"version\":1,\"head_log_index\":0,\"retained_floor\":0,\"active_segment_id\":1},\n"
                "  \"payload_crc32\": 635827088, \"version\": 1, \"extra\": [1] }\n");
  // The spacing, key order and unknown "extra" field all differ from kFreshManifest, yet the same
  // stored CRC passes. So the CRC is checked against the decoded manifest's values, not the raw
  // text.
  back = decode_manifest_envelope(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ReplicationManifest::initial());

  struct Case {
    std::string text;
    DbError::Kind kind;
    std::string message_start;
  };
  std::string edited(kFreshManifest);
  // `"head_log_index":0` is exactly 18 characters. Changing its value to 7 while keeping the
  // stored CRC must give CrcMismatch, with the stored value shown in the message.
  edited.replace(edited.find("\"head_log_index\":0"), 18, "\"head_log_index\":7");
  std::string v2(kFreshManifest);
  // The first 12 characters are `{"version":1`. Only the envelope version changes, so the failure
  // is VersionMismatch rather than a parse or CRC error.
  v2.replace(0, 12, "{\"version\":2");
  // Only a prefix of each message is pinned, because what follows it (the computed CRC, the
  // parser's position detail) varies by case.
  const Case cases[] = {
      {edited, DbError::Kind::CrcMismatch, "CRC mismatch: stored 0x25E5F390, computed 0x"},
      {v2, DbError::Kind::VersionMismatch, "Version mismatch: file requires version 2, we support 1"},
      {"", DbError::Kind::Serialization, "Serialization error: decode replication manifest envelope: EOF"},
      {"nope", DbError::Kind::Serialization, "Serialization error: decode replication manifest envelope: "},
      {R"({"version":1,"payload_crc32":1})", DbError::Kind::Serialization,
       "Serialization error: decode replication manifest envelope: missing field `manifest`"},
      {std::string(kFreshManifest) + "x", DbError::Kind::Serialization,
       "Serialization error: decode replication manifest envelope: trailing characters"},
  };
  for (const Case& c : cases) {
    write_text(p, c.text);
    auto r = decode_manifest_envelope(p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
  std::filesystem::remove(p);
  // A missing file is an Io error, kept apart from the Serialization errors that damaged contents
  // give.
  EXPECT_EQ(decode_manifest_envelope(p).error().kind(), DbError::Kind::Io);
}

// Builds one frame: a header encoded into kRlogHeaderSize bytes, then the payload. The CRC field
// is filled only when flags equal kRlogFlagCrc; for any other flags value it is left 0.
Bytes frame_bytes(uint16_t flags, uint64_t epoch, uint64_t index, const Bytes& payload) {
  RlogFrameHeader h;
  h.flags = flags;
  h.epoch = epoch;
  h.log_index = index;
  h.payload_len = static_cast<uint32_t>(payload.size());
  h.payload_crc32 = flags == kRlogFlagCrc ? crc32(payload.data(), payload.size()) : 0;
  Bytes out(kRlogHeaderSize);
  encode_rlog_header(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes bytes as the entire segment file and reads its first frame. An error means a damaged
// frame, and an empty optional means a clean end of log.
Result<std::optional<RlogFrame>> read_one(const std::string& p, const Bytes& bytes) {
  write_text(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  SegmentReader reader(*File::open(p, OpenMode::ReadOnly));
  return read_rlog_frame(reader);
}

// Epoch 2 began after 1:250 (frames 1:251..1:269 were lost with their
// commits), epoch 3 went on from 2:300 without a recorded start.
TEST_F(ReplicationLog, EpochStartsRoundTripAndChainTheHistory) {
  // Current epoch 3 at head 310. There is one recorded start: epoch 2 at index 270, branching
  // after 1:250. Epoch 3 has no recorded start.
  ReplicationManifest m = ReplicationManifest::initial();
  m.epoch = 3;
  m.head_log_index = 310;
  m.epoch_starts.push_back(EpochStart{2, 270, LogPosition{1, 250}});
  const std::string p = path("sc/manifest.json");
  ASSERT_TRUE(write_replication_manifest(p, m));
  // A start that has a predecessor is written as the flat fields follows_epoch and
  // follows_log_index.
  EXPECT_NE(read_text(p).find(R"("epoch_starts":[{"epoch":2,"first_log_index":270,"follows_epoch":1,)"
                              R"("follows_log_index":250}])"),
            std::string::npos);
  auto back = decode_manifest_envelope(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  struct Case {
    LogPosition at;
    bool superseded;
  };
  // Only the epoch-1 positions past the branch point 1:250 are superseded (1:251, 1:269). 1:250
  // and earlier stay, as does everything in epochs 2 and 3.
  for (const Case& c : {Case{{1, 249}, false}, Case{{1, 250}, false}, Case{{1, 251}, true}, Case{{1, 269}, true},
                        Case{{2, 270}, false}, Case{{2, 300}, false}, Case{{3, 301}, false}}) {
    EXPECT_EQ(is_superseded(m, c.at), c.superseded) << c.at.epoch << ":" << c.at.log_index;
  }
  struct Step {
    LogPosition last, next;
    bool next_one;
  };
  // Inside an epoch only index + 1 follows, so 1:250 to 1:252 is a gap. The recorded start links
  // exactly 1:250 to 2:270. Epoch 3 has no start, so 2:300 to 3:301 is accepted as a plain + 1,
  // while 3:302 is a gap.
  for (const Step& c : {Step{{1, 249}, {1, 250}, true}, Step{{1, 250}, {2, 270}, true},
                        Step{{1, 250}, {2, 271}, false}, Step{{1, 249}, {2, 270}, false},
                        Step{{1, 250}, {1, 252}, false}, Step{{2, 300}, {3, 301}, true},
                        Step{{2, 300}, {3, 302}, false}}) {
    EXPECT_EQ(comes_next(m, c.last, c.next), c.next_one)
        << c.last.epoch << ":" << c.last.log_index << " -> " << c.next.epoch << ":" << c.next.log_index;
  }
  // An epoch that holds no frame yet ends where it began.
  m.epoch = 2;
  // With head 269, epoch 2 (first index 270) holds no frame, so the history ends at 1:250. It goes
  // past 1:249 but not past 1:250.
  m.head_log_index = 269;
  EXPECT_TRUE(history_goes_past(m, LogPosition{1, 249}));
  EXPECT_FALSE(history_goes_past(m, LogPosition{1, 250}));
  // Head 270 gives epoch 2 its first frame, so the history now passes 1:250 but not 2:270.
  m.head_log_index = 270;
  EXPECT_TRUE(history_goes_past(m, LogPosition{1, 250}));
  EXPECT_FALSE(history_goes_past(m, LogPosition{2, 270}));
}

// Epoch 2 began after 1:250 and held no frame before epoch 3 (a
// promotion, no start) took 270; epoch 4 began at 300 on data no position
// names.
TEST_F(ReplicationLog, AStartThatFollowsNoneLeavesOutEveryEarlierPosition) {
  ReplicationManifest m = ReplicationManifest::initial();
  m.epoch = 4;
  m.head_log_index = 305;
  m.epoch_starts.push_back(EpochStart{2, 270, LogPosition{1, 250}});
  m.epoch_starts.push_back(EpochStart{4, 300, std::nullopt});
  const std::string p = path("sc/manifest.json");
  ASSERT_TRUE(write_replication_manifest(p, m));
  // A start with no predecessor still writes follows_epoch 0 and follows_log_index 0. The added
  // follows_none flag, not those zeros, is what marks it.
  EXPECT_NE(read_text(p).find(R"({"epoch":4,"first_log_index":300,"follows_epoch":0,"follows_log_index":0,)"
                              R"("follows_none":true})"),
            std::string::npos);
  auto back = decode_manifest_envelope(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(start_text(m.epoch_starts[0]), "epoch 2 follows 1:250");
  // LogPosition{} is described as an empty database, while {1, 0} is epoch 1 before its first
  // frame. The same zero index therefore reads differently depending on the epoch.
  EXPECT_EQ(start_text(EpochStart{2, 1, LogPosition{}}), "epoch 2 begins at an empty database");
  EXPECT_EQ(start_text(EpochStart{3, 1, LogPosition{1, 0}}), "epoch 3 follows the start of epoch 1, before its first frame");
  EXPECT_EQ(start_text(m.epoch_starts[1]), "epoch 4 begins a new history on data no earlier position holds");

  // Epoch 4 follows nothing, so every position outside it is superseded, down to 0:0 and up to
  // 3:299. 4:299 belongs to epoch 4 and is kept.
  for (const LogPosition at : {LogPosition{0, 0}, LogPosition{1, 250}, LogPosition{3, 299}}) {
    EXPECT_TRUE(is_superseded(m, at)) << at.epoch << ":" << at.log_index;
  }
  EXPECT_FALSE(is_superseded(m, LogPosition{4, 299}));
  struct Step {
    LogPosition last, next;
    bool next_one;
  };
  // Epoch 2 held no frame, so epoch 3's 270 comes straight after 1:250. No position in another
  // epoch leads into 4:300; only 4:299 inside epoch 4 does.
  for (const Step& c : {Step{{1, 250}, {3, 270}, true}, Step{{1, 250}, {3, 271}, false},
                        Step{{3, 270}, {3, 271}, true}, Step{{3, 299}, {4, 300}, false},
                        Step{{0, 0}, {4, 300}, false}, Step{{4, 299}, {4, 300}, true}}) {
    EXPECT_EQ(comes_next(m, c.last, c.next), c.next_one)
        << c.last.epoch << ":" << c.last.log_index << " -> " << c.next.epoch << ":" << c.next.log_index;
  }
}

TEST_F(ReplicationLog, FrameReaderCases) {
  const std::string p = path("seg.rlog");
  const Bytes payload{1, 2, 3, 4, 5};
  const Bytes good = frame_bytes(kRlogFlagCrc, 3, 9, payload);
  // The frame holds CRC flag, epoch 3, index 9 and a 5-byte payload, so good is 37 bytes: a
  // 32-byte header plus payload.
  auto f = read_one(p, good);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->epoch, 3u);
  EXPECT_EQ((*f)->log_index, 9u);
  EXPECT_EQ((*f)->payload, payload);

  // Clean ends: nothing, or fewer than four stray bytes.
  for (size_t stray : {0, 1, 3}) {
    // Fewer bytes than a four-byte magic count as the end of the log rather than a truncated
    // frame, whatever their value.
    auto end = read_one(p, Bytes(stray, 0x52));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  // Zeros written ahead of the frames end them too.
  for (size_t zeros : {4, 40}) {
    // An all-zero magic is taken as the end, so preallocated zeros never read as damage. This is
    // checked at exactly one magic's width and past a full header's width.
    auto end = read_one(p, Bytes(zeros, 0));
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_FALSE(*end);
  }

  struct Case {
    Bytes bytes;
    std::string message;
  };
  // cut(n) keeps the first n bytes of good, to stop the file inside a chosen field.
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
  Bytes flags2 = good;
  // The byte offsets written below locate the fields: version at 4, flags at 6, payload_len at 24,
  // CRC at 28.
  store_le<uint16_t>(flags2.data() + 6, 2);
  Bytes huge = good;
  // One more than the largest payload length the reader accepts.
  store_le<uint32_t>(huge.data() + 24, 67108865);
  Bytes magic = good;
  magic[0] = 'X';
  Bytes flipped = good;
  flipped.back() ^= 1;
  Bytes v2 = good;
  store_le<uint16_t>(v2.data() + 4, 2);
  // Each cut lands inside a different field, and the message names the field being read when the
  // bytes ran out: version (4..5), the 6..7 field, epoch (8..15), log_index (16..23), payload_len
  // (24..27), CRC (28..31), then the payload.
  const Case cases[] = {
      {cut(5), "Invalid WAL: truncated replication segment while reading version"},
      {cut(7), "Invalid WAL: truncated replication segment while reading reserved"},
      {cut(12), "Invalid WAL: truncated replication segment while reading epoch"},
      {cut(20), "Invalid WAL: truncated replication segment while reading log_index"},
      {cut(26), "Invalid WAL: truncated replication segment while reading payload_len"},
      {cut(30), "Invalid WAL: truncated replication segment while reading payload_crc32"},
      {cut(34), "Invalid WAL: truncated replication segment while reading payload"},
      {flags2, "Invalid WAL: unsupported replication frame flags: 0x00000002"},
      {huge, "Invalid WAL: frame payload exceeds limit: 67108865"},
      {magic, "Invalid WAL: invalid replication frame magic: 0x474F4C58"},
      {v2, "Version mismatch: file requires version 2, we support 1"},
  };
  for (const Case& c : cases) {
    auto r = read_one(p, c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One flipped payload bit is caught by the CRC. Only the kind is pinned, since the message
  // carries computed values.
  auto crc = read_one(p, flipped);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind(), DbError::Kind::CrcMismatch);

  // Without the CRC flag the field is not looked at.
  Bytes unchecked = frame_bytes(kRlogFlagNoCrc, 1, 1, payload);
  // The CRC field is filled with garbage in a frame written without the CRC flag, which must still
  // read.
  store_le<uint32_t>(unchecked.data() + 28, 0xDEADBEEF);
  auto ok = read_one(p, unchecked);
  ASSERT_TRUE(ok && *ok);

  // The largest payload is accepted (the length check happens before reading).
  Bytes limit = frame_bytes(kRlogFlagNoCrc, 1, 1, {});
  // The length is set to exactly the limit, with no payload bytes present. The read fails only as
  // a truncation, not "exceeds limit", which shows the limit value itself passes.
  store_le<uint32_t>(limit.data() + 24, 67108864);
  auto at_limit = read_one(p, limit);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message(), "Invalid WAL: truncated replication segment while reading payload");
}

TEST_F(ReplicationLog, StoreBufferAndTakeBack) {
  const std::string p = path("d/seg.rlog");
  auto chunks = [](size_t n, uint8_t v) {
    std::vector<Bytes> c;
    c.push_back(Bytes(n, v));
    return c;
  };
  {
    // With a 100-byte budget, appends stay in memory until the pending bytes reach it. Trace: 40 +
    // 40 = 80 pending, nothing on disk. truncate_to(40) drops 40 pending bytes. Then 40 + 70 = 110
    // ≥ 100, so all 110 are written.
    auto store = SegmentLogStore::open_append(p, 100);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(chunks(40, 1)));
    ASSERT_TRUE(store->append(chunks(40, 2)));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);  // under the budget: nothing written
    ASSERT_TRUE(store->truncate_to(40));            // the second frame taken back while pending
    EXPECT_EQ(store->logical_size(), 40u);
    ASSERT_TRUE(store->append(chunks(70, 3)));  // reaches the budget: written
    EXPECT_EQ(std::filesystem::file_size(p), 110u);
    ASSERT_TRUE(store->truncate_to(40));  // taken back from the file
    EXPECT_EQ(std::filesystem::file_size(p), 40u);
    // 5 bytes are pending again, under the budget, so the file stays at 40 until the store goes
    // out of scope.
    ASSERT_TRUE(store->append(chunks(5, 4)));
    EXPECT_EQ(std::filesystem::file_size(p), 40u);
  }  // closing writes what is pending
  // The 70 bytes of 3s were cut from the file, so it ends as 40 bytes of 1s followed by 5 bytes of
  // 4s.
  Bytes expect(40, 1);
  expect.insert(expect.end(), 5, 4);
  EXPECT_EQ(read_text(p), std::string(expect.begin(), expect.end()));

  // More chunks than one vectored write takes, in order.
  const std::string many_path = path("many.rlog");
  {
    // With a UINT64_MAX budget, all 1500 chunks (sizes 1, 2, 3 repeating, 3000 bytes) stay
    // pending. The one flush must then write them across several vectored writes, keeping their
    // order.
    auto many = SegmentLogStore::open_append(many_path, UINT64_MAX);
    ASSERT_TRUE(many);
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(many->append(chunks(1 + i % 3, static_cast<uint8_t>(i))));
    ASSERT_TRUE(many->flush());
  }
  std::string want;
  // The chunk's byte value is i truncated to 8 bits, so values wrap every 256 chunks, exactly as
  // in the appends.
  for (int i = 0; i < 1500; ++i) want.append(static_cast<size_t>(1 + i % 3), static_cast<char>(i));
  EXPECT_EQ(read_text(many_path), want);

  // Without a budget every frame reaches the file during its append, and a
  // reopened store appends after the end.
  auto through = SegmentLogStore::open_append(p, 0);
  ASSERT_TRUE(through);
  ASSERT_TRUE(through->append(chunks(3, 9)));
  EXPECT_EQ(std::filesystem::file_size(p), 48u);
  auto ro = SegmentLogStore::open_read_only(p);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->writable());
  // open_read_only does not create a missing file; it fails with Io.
  EXPECT_EQ(SegmentLogStore::open_read_only(path("missing")).error().kind(), DbError::Kind::Io);
}

// A store that keeps zeros ahead, written or reserved and mapped: appends
// inside them leave the file's size alone, readers stop where the zeros
// begin, and the zeros never go past the limit, outlive a take-back or stay
// after cut_zeros_ahead.
TEST_F(ReplicationLog, StoreWritesZerosAheadOfItsFrames) {
  // Arguments: budget 0 (write through), 100 zero bytes ahead, zeros capped at a 300-byte file
  // size.
  const std::string p = path("z/seg.rlog");
  // Every frame is 32 header bytes plus a 24-byte payload filled with its index, 56 bytes in all.
  auto frame = [](uint64_t index) { return frame_bytes(kRlogFlagCrc, 1, index, Bytes(24, static_cast<uint8_t>(index))); };
  auto one_chunk = [](Bytes b) {
    std::vector<Bytes> c;
    c.push_back(std::move(b));
    return c;
  };
  // Reads frames until a clean end and collects their indices. Any read error fails the
  // expectation and stops there.
  auto frames_in_file = [&] {
    std::vector<uint64_t> out;
    SegmentReader reader(*File::open(p, OpenMode::ReadOnly));
    for (;;) {
      auto f = read_rlog_frame(reader);
      EXPECT_TRUE(f) << f.error().message();
      if (!f || !*f) return out;
      out.push_back((*f)->log_index);
    }
  };
  for (SegmentWriteMode mode : {SegmentWriteMode::Written, SegmentWriteMode::Mapped}) {
    SCOPED_TRACE(mode == SegmentWriteMode::Mapped ? "mapped" : "written");
    std::filesystem::remove_all(path("z"));
    auto store = SegmentLogStore::open_append(p, 0, 100, 300, nullptr, mode);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mapped(), mode == SegmentWriteMode::Mapped);
    // Frame 1 ends at 56 and the 100 zeros run to 156.
    ASSERT_TRUE(store->append(one_chunk(frame(1))));  // 56 bytes, then 100 zeros
    EXPECT_EQ(std::filesystem::file_size(p), 156u);
    EXPECT_EQ(store->logical_size(), 56u);
    ASSERT_TRUE(store->append(one_chunk(frame(2))));  // lands on the zeros
    EXPECT_EQ(std::filesystem::file_size(p), 156u);
    EXPECT_EQ(frames_in_file(), (std::vector<uint64_t>{1, 2}));
    // Trace: frame 3 ends at 168, past 156, so zeros run to 268. Frame 4 ends at 224, inside them.
    // Frame 5 ends at 280, and its zeros are capped at 300. Frame 6 ends at 336 with no zeros
    // after it.
    for (uint64_t i = 3; i <= 6; ++i) ASSERT_TRUE(store->append(one_chunk(frame(i))));
    EXPECT_EQ(std::filesystem::file_size(p), 336u);  // 300 is the limit: the sixth frame went past it alone
    EXPECT_EQ(frames_in_file(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    // A frame taken back takes the zeros with it, and the next lands where it stood.
    ASSERT_TRUE(store->truncate_to(112));
    EXPECT_EQ(std::filesystem::file_size(p), 112u);
    ASSERT_TRUE(store->append(one_chunk(frame(3))));
    EXPECT_EQ(frames_in_file(), (std::vector<uint64_t>{1, 2, 3}));

    std::filesystem::remove(p);
    // The same write mode, now with a 1000-byte cap.
    store = SegmentLogStore::open_append(p, 0, 100, 1000, nullptr, mode);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(one_chunk(frame(1))));
    EXPECT_EQ(store->file_bytes(), 156u);
    // cut_zeros_ahead shrinks both the file and file_bytes to the frames' logical end.
    ASSERT_TRUE(store->cut_zeros_ahead());
    EXPECT_EQ(std::filesystem::file_size(p), 56u);
    EXPECT_EQ(store->file_bytes(), 56u);
    const Bytes second = frame(2);
    Bytes expect = frame(1);
    expect.insert(expect.end(), second.begin(), second.end());
    // Frame 2 fills 56..112 and puts zeros ahead to 212.
    ASSERT_TRUE(store->append(one_chunk(second)));
    // A frame in parts, the first shorter than a magic, reads as one.
    const Bytes third = frame(3);
    // The first part is 2 bytes, fewer than a magic. The parts must still land contiguously so the
    // reader sees one frame.
    const std::span<const uint8_t> parts[] = {std::span(third).first(2), std::span(third).subspan(2)};
    ASSERT_TRUE(store->append_parts(parts));
    expect.insert(expect.end(), third.begin(), third.end());
    // Closing does not remove the zeros: the file stays 212 bytes, 168 of frames and 44 of zeros.
    store->close();
    EXPECT_EQ(read_text(p).substr(0, 168), std::string(expect.begin(), expect.end()));
    EXPECT_EQ(read_text(p).substr(168), std::string(44, '\0'));  // the zeros the second frame put ahead
    EXPECT_EQ(frames_in_file(), (std::vector<uint64_t>{1, 2, 3}));

    // Frames over many pages of the file, the zeros ahead taken again and
    // again from the frame where the last ones ran out.
    std::filesystem::remove(p);
    // 300 frames of 56 bytes make 16800 bytes across many pages. file_bytes stays above that while
    // zeros remain ahead, and equals it once they are cut.
    store = SegmentLogStore::open_append(p, 0, 100, 1 << 20, nullptr, mode);
    ASSERT_TRUE(store);
    std::vector<uint64_t> all;
    for (uint64_t i = 1; i <= 300; ++i) {
      ASSERT_TRUE(store->append(one_chunk(frame(i))));
      all.push_back(i);
    }
    EXPECT_EQ(frames_in_file(), all);
    EXPECT_EQ(std::filesystem::file_size(p), store->file_bytes());
    EXPECT_GT(store->file_bytes(), 300u * 56u);
    ASSERT_TRUE(store->cut_zeros_ahead());
    EXPECT_EQ(std::filesystem::file_size(p), 300u * 56u);
  }

  // Only a store that writes through, with zeros ahead and no Env of its
  // own, maps: a budget buffers, and an Env sees every write.
  FaultEnv env;
  // Each combination breaks exactly one condition for mapping: a nonzero budget, no zeros ahead,
  // or an Env passed in.
  for (auto [budget, zeros, e] : {std::tuple<uint64_t, uint64_t, Env*>{1000, 64, nullptr}, {0, 0, nullptr},
                                  {0, 64, &env}}) {
    auto store = SegmentLogStore::open_append(path("m.rlog"), budget, zeros, 1000, e, SegmentWriteMode::Mapped);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->mapped()) << budget << " " << zeros;
  }

  // With a budget the zeros go out with the buffered frames.
  std::filesystem::remove(p);
  // Default mode with a 1000-byte budget. The 56-byte frame stays pending, and flush writes it
  // together with its 64 zeros: 120 bytes.
  auto store = SegmentLogStore::open_append(p, 1000, 64, 1000);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(one_chunk(frame(1))));
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(std::filesystem::file_size(p), 120u);
  EXPECT_EQ(frames_in_file(), (std::vector<uint64_t>{1}));
}

TEST(ReplicationTokens, PayloadAndTokenText) {
  // The header carries the txid and a record count of 3, and begins with the four bytes checked
  // below.
  const auto h = encode_rpl1_header(0x0102030405060708, 3);
  Bytes payload(h.begin(), h.end());
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{'R', 'P', 'L', '1'}));
  payload.insert(payload.end(), {7, 8, 9});
  // Three trailing bytes give three records. With one byte removed, the parse fails, so the count
  // is checked against the bytes present.
  auto parsed = parse_rpl1_payload(payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->txid, 0x0102030405060708u);
  EXPECT_EQ(parsed->records.size(), 3u);
  payload.pop_back();
  EXPECT_FALSE(parse_rpl1_payload(payload));

  // A token is written as decimal epoch, a colon, then log_index.
  EXPECT_EQ(token_text({2, 41}), "2:41");
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    CommitToken token;
  };
  // Leading zeros and the full uint64_t range are accepted. Signs, spaces, an empty part, a third
  // part and overflow are all rejected, each with its own message.
  const Case cases[] = {
      {"2:41", "", {2, 41}},
      {"007:0", "", {7, 0}},
      {"18446744073709551615:1", "", {UINT64_MAX, 1}},
      {"1:2:3", "invalid token format: 1:2:3", {}},
      {"5", "invalid replication identifier (log_index missing): 5", {}},
      {" 1:2", "invalid epoch:  1", {}},
      {"1:", "invalid log_index: ", {}},
      {"1:+2", "invalid log_index: +2", {}},
      {"18446744073709551616:1", "invalid replication identifier (epoch overflow): 18446744073709551616:1", {}},
  };
  // An empty error string means the text must parse to that token; otherwise the whole error text
  // must match.
  for (const Case& c : cases) {
    auto t = parse_commit_token(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, c.token);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), c.error);
    }
  }
  // Epochs are compared first. A later epoch reaches any index of an earlier one (2:1 reaches
  // 1:900); within the same epoch the index must be at least the target's; an earlier epoch never
  // reaches.
  EXPECT_TRUE(token_reached({2, 5}, {2, 5}));
  EXPECT_TRUE(token_reached({2, 1}, {1, 900}));
  EXPECT_FALSE(token_reached({2, 5}, {2, 6}));
  EXPECT_FALSE(token_reached({2, 5}, {3, 1}));
}

TEST_F(ReplicationLog, ProgressStore) {
  const std::string sc = path("a/b/sidecar");
  const std::string file = sc + "/replica-progress.json";
  // The first update creates the nested sidecar directories and a lock file, and writes compact
  // JSON keyed by replica name.
  ASSERT_TRUE(update_replica_progress(sc, "r2", 1, 10));
  EXPECT_TRUE(std::filesystem::exists(sc + "/replica-progress.lock"));
  EXPECT_EQ(read_text(file), R"({"version":1,"replicas":{"r2":{"epoch":1,"applied_log_index":10}}})");
  ASSERT_TRUE(update_replica_progress(sc, "r1", 1, 4));
  ASSERT_TRUE(update_replica_progress(sc, "r2", 1, 3));  // replaced, also when lower
  // Loading gives a map from replica name to its epoch and applied_log_index.
  auto map = load_replica_progress(sc);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (ReplicaProgressMap{{"r1", {1, 4}}, {"r2", {1, 3}}}));

  // A file without "replicas" loads as an empty map, not an error.
  write_text(file, R"({"version":1})");
  EXPECT_TRUE(load_replica_progress(sc)->empty());
  write_text(file, R"({"version":2,"replicas":{}})");
  EXPECT_EQ(load_replica_progress(sc).error().message(), "Version mismatch: file requires version 2, we support 1");
  const std::string damaged = R"({"version":1,"replicas":{"x":{"epoch":1}}})";
  write_text(file, damaged);
  // An update reads the existing file first. A decode failure stops it before writing, and the
  // error gives the line, column and path.
  auto bad = update_replica_progress(sc, "y", 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Serialization error: decode replica progress envelope: missing field `applied_log_index` at line 1 "
            "column 40 in " + file);
  EXPECT_EQ(read_text(file), damaged);  // left as it was
  // Clearing writes the versioned envelope with an empty replicas object; it does not delete the
  // file.
  ASSERT_TRUE(clear_replica_progress(sc));
  EXPECT_EQ(read_text(file), R"({"version":1,"replicas":{}})");

  // Only "not found" reads as no file: a path that cannot be examined is an
  // error, never an empty map that the next update would write over a real one.
  write_text(path("plain"), "x");
  // A path below a regular file cannot be examined, and the result is an Io error.
  auto unreadable = read_replica_progress_file(path("plain") + "/replica-progress.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), DbError::Kind::Io);
}

}  // namespace
}  // namespace morvid
