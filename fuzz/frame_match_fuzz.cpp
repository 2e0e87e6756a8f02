// libFuzzer target: how a replication log's frames are matched to the
// commits a database holds (held_frames.h, held_commits.h). The input
// describes a manifest's epoch starts, the commits a database holds (in its
// log by txid and records, in its snapshot by position or by txid) and the
// frames of one or two segment files, with raw bytes after them (damage, a
// torn tail); the frames are written as segment files and read back as a
// primary's open and a bootstrap read them.
//
// Whatever the input: no crash, no unbounded allocation; both readings
// agree; the last held frame is one the database holds and no later epoch
// left out; and where the files hold nothing but the described frames, it is
// the last of them (in file order) that the database holds, matched by txid
// and records together, never by txid alone.
//
// Input, one byte each unless said: flags (bit 0: a snapshot position, bit
// 1: the raw tail goes to the first segment), the log's base txid, the
// snapshot position (epoch, index), the number of epoch starts (mod 4) and
// each start (epoch, first index, follows epoch, follows index; 7:255 for
// none), the number
// of frames (mod 16) and each frame (epoch, index, txid, records length mod
// 64, the records, and flags: bit 0 no CRC, bit 1 in the second segment,
// bit 2 logged with these records, bit 3 logged under its txid with other
// records); the rest is the raw tail. Epochs are taken mod 8, so that they
// meet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "replication/commit_payload.h"
#include "replication/epoch_history.h"
#include "replication/held_commits.h"
#include "replication/held_frames.h"
#include "replication/manifest.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace morvid {
namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(size_t n) {
    Bytes out;
    while (n-- > 0 && at_ < size_) out.push_back(data_[at_++]);
    return out;
  }
  Bytes rest() { return bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Frame {
  LogPosition at;
  uint64_t txid = 0;
  Bytes records;
  bool second = false;
};

Bytes encode_frame(const Frame& f, bool crc) {
  Bytes payload;
  const auto rpl = encode_rpl1_header(f.txid, static_cast<uint32_t>(f.records.size()));
  payload.insert(payload.end(), rpl.begin(), rpl.end());
  payload.insert(payload.end(), f.records.begin(), f.records.end());
  RlogFrameHeader h;
  h.epoch = f.at.epoch;
  h.log_index = f.at.log_index;
  h.payload_len = static_cast<uint32_t>(payload.size());
  h.flags = crc ? kRlogFlagCrc : kRlogFlagNoCrc;
  h.payload_crc32 = crc ? crc32(payload.data(), payload.size()) : 0;
  Bytes out(kRlogHeaderSize);
  encode_rlog_header(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A folder of this process's own, removed when it ends: in memory where the
// system offers one, since every input writes its segments.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    path = base / ("morvid-frame-match-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void exercise(const uint8_t* data, size_t size) {
  static Folder folder;
  const std::string sidecar = folder.path.string();
  Input in(data, size);

  const uint8_t flags = in.byte();
  HeldCommits held;
  held.base_txid = in.byte();
  const uint8_t snap_epoch = in.byte() % 8;
  const uint8_t snap_index = in.byte();
  if (flags & 1) held.snapshot_through = LogPosition{snap_epoch, snap_index};

  ReplicationManifest m;
  m.epoch = 1;
  for (int n = in.byte() % 4; n > 0; --n) {
    EpochStart s;
    s.epoch = in.byte() % 8;
    s.first_log_index = in.byte();
    const uint8_t follows_epoch = in.byte() % 8;
    const uint8_t follows_index = in.byte();
    // 7:255 stands for a start that follows none.
    if (follows_epoch != 7 || follows_index != 255) s.follows = LogPosition{follows_epoch, follows_index};
    m.epoch = std::max(m.epoch, s.epoch);
    m.epoch_starts.push_back(s);
  }

  std::vector<Frame> frames;
  Bytes segments[2];
  for (int n = in.byte() % 16; n > 0; --n) {
    Frame f;
    f.at.epoch = in.byte() % 8;
    f.at.log_index = in.byte();
    f.txid = in.byte();
    f.records = in.bytes(in.byte() % 64);
    const uint8_t how = in.byte();
    f.second = (how & 2) != 0;
    if (how & 4) held.in_log.insert_or_assign(f.txid, xxh64(f.records.data(), f.records.size()));
    if (how & 8) {
      Bytes other = f.records;
      other.push_back(how);
      held.in_log.insert_or_assign(f.txid, xxh64(other.data(), other.size()));
    }
    const Bytes encoded = encode_frame(f, (how & 1) == 0);
    Bytes& into = segments[f.second ? 1 : 0];
    into.insert(into.end(), encoded.begin(), encoded.end());
    m.epoch = std::max(m.epoch, f.at.epoch);
    frames.push_back(std::move(f));
  }
  const Bytes tail = in.rest();
  Bytes& torn = segments[(flags & 2) ? 0 : 1];
  torn.insert(torn.end(), tail.begin(), tail.end());

  m.segments = {SegmentMeta{1, 1, 0, segments[0].size()}, SegmentMeta{2, 1, 0, segments[1].size()}};
  m.active_segment_id = 2;
  for (uint64_t id : {1, 2}) write_file(segment_path(sidecar, id), segments[id - 1]);

  const Result<HeldFrames> found = find_held_frames(sidecar, m, held);
  const Result<std::optional<LogPosition>> last = last_held_frame(sidecar, m, held);
  check(found.has_value() == last.has_value());
  if (!found) return;
  if (const auto& h = found->last_held) {
    check(held.holds_frame(*h) && !is_superseded(m, h->at));
    check(*last == std::optional<LogPosition>(h->at));
  } else if (const auto& first = found->first) {
    check(*last == std::optional<LogPosition>(LogPosition{first->epoch, first->log_index == 0 ? 0 : first->log_index - 1}));
  } else {
    check(!last->has_value());
  }
  if (!tail.empty()) return;

  // Nothing but the described frames: the files are read in segment order,
  // and a frame counts as held by its txid and records together.
  std::optional<FrameCommit> expected;
  std::optional<LogPosition> expected_first;
  for (bool second : {false, true}) {
    for (const Frame& f : frames) {
      if (f.second != second || is_superseded(m, f.at)) continue;
      if (!expected_first) expected_first = f.at;
      const FrameCommit c{f.at, f.txid, xxh64(f.records.data(), f.records.size())};
      const auto logged = held.in_log.find(f.txid);
      const bool by_records = logged != held.in_log.end() && logged->second == c.records_hash;
      const bool in_snapshot = held.snapshot_through ? f.at <= *held.snapshot_through : f.txid < held.base_txid;
      if (by_records || in_snapshot) expected = c;
    }
  }
  check(found->first == expected_first);
  check(found->last_held.has_value() == expected.has_value());
  if (expected) {
    check(found->last_held->at == expected->at && found->last_held->txid == expected->txid &&
          found->last_held->records_hash == expected->records_hash);
  }
}

}  // namespace
}  // namespace morvid

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise(data, size);
  return 0;
}
