#include "replication/segment_log.h"

#include <atomic>
#include <cstring>

#include "platform/fs.h"
#include "replication/sidecar_files.h"
#include "util/checksum.h"

namespace morvid {

void encode_rlog_header(const RlogFrameHeader& h, uint8_t* out) {
  store_le<uint32_t>(out, kRlogMagic);
  store_le<uint16_t>(out + 4, h.version);
  store_le<uint16_t>(out + 6, h.flags);
  store_le<uint64_t>(out + 8, h.epoch);
  store_le<uint64_t>(out + 16, h.log_index);
  store_le<uint32_t>(out + 24, h.payload_len);
  store_le<uint32_t>(out + 28, h.payload_crc32);
}

SegmentLogStore& SegmentLogStore::operator=(SegmentLogStore&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    writable_ = other.writable_;
    budget_ = other.budget_;
    file_size_ = other.file_size_;
    allocated_ = other.allocated_;
    zero_ahead_ = other.zero_ahead_;
    zero_limit_ = other.zero_limit_;
    pending_ = std::move(other.pending_);
    mapped_ = other.mapped_;
    map_ = std::move(other.map_);
    other.pending_.clear();
    other.writable_ = false;
  }
  return *this;
}

SegmentLogStore::~SegmentLogStore() { close(); }

void SegmentLogStore::close() {
  if (!file_.is_open()) return;
  (void)flush();
  map_.reset();
  file_.close();
  pending_.clear();
}

Result<SegmentLogStore> SegmentLogStore::open_append(const std::string& path, uint64_t buffer_budget,
                                                     uint64_t zero_ahead, uint64_t zero_limit, Env* env,
                                                     SegmentWriteMode mode) {
  MORVID_TRY(create_directories(parent_directory(path)));
  return appending_to(MORVID_TRY(open_in_place_file_for_writing(path, env)), path, buffer_budget, zero_ahead,
                      zero_limit, env, mode);
}

Result<SegmentLogStore> SegmentLogStore::create_append(const std::string& path, uint64_t buffer_budget,
                                                       uint64_t zero_ahead, uint64_t zero_limit, Env* env,
                                                       SegmentWriteMode mode) {
  MORVID_TRY(create_directories(parent_directory(path)));
  return appending_to(MORVID_TRY(create_in_place_file(path, env)), path, buffer_budget, zero_ahead, zero_limit,
                      env, mode);
}

Result<SegmentLogStore> SegmentLogStore::appending_to(File file, const std::string& path, uint64_t buffer_budget,
                                                      uint64_t zero_ahead, uint64_t zero_limit, Env* env,
                                                      SegmentWriteMode mode) {
  SegmentLogStore s;
  s.file_ = std::move(file);
  s.file_size_ = MORVID_TRY(s.file_.size());
  s.allocated_ = s.file_size_;
  s.zero_ahead_ = zero_ahead;
  s.zero_limit_ = zero_limit;
  s.path_ = path;
  s.writable_ = true;
  s.budget_ = buffer_budget;
  s.mapped_ = mode == SegmentWriteMode::Mapped && buffer_budget == 0 && zero_ahead > 0 && env == nullptr;
  return s;
}

Result<SegmentLogStore> SegmentLogStore::open_read_only(const std::string& path) {
  SegmentLogStore s;
  s.file_ = MORVID_TRY(open_in_place_file(path));
  s.file_size_ = MORVID_TRY(s.file_.size());
  s.allocated_ = s.file_size_;
  s.path_ = path;
  return s;
}

namespace {


constexpr size_t kZeroBlock = 65536;
// A buffered store reserves its whole budget up to this at its first frame.
constexpr uint64_t kPendingReserve = uint64_t{64} << 20;
const uint8_t kZeros[kZeroBlock] = {};

}  // namespace

Status SegmentLogStore::write_at_end(std::vector<std::span<const uint8_t>> parts, uint64_t n) {
  const uint64_t end = file_size_ + n;
  if (zero_ahead_ > 0 && end > allocated_ && end < zero_limit_) {
    // The zeros go out with the frames, in one write: a sync of this append
    // carries the new size once, and the appends that land on them after
    // change nothing but data.
    uint64_t zeros = std::min(zero_ahead_, zero_limit_ - end);
    const uint64_t to = end + zeros;
    for (; zeros > 0; zeros -= std::min<uint64_t>(zeros, kZeroBlock)) {
      parts.emplace_back(kZeros, static_cast<size_t>(std::min<uint64_t>(zeros, kZeroBlock)));
    }
    MORVID_TRY(file_.write_parts_at(file_size_, parts));
    allocated_ = to;
  } else {
    MORVID_TRY(file_.write_parts_at(file_size_, parts));
    allocated_ = std::max(allocated_, end);
  }
  file_size_ = end;
  return {};
}

Status SegmentLogStore::store_at_end(std::span<const std::span<const uint8_t>> parts, uint64_t n) {
  const uint64_t end = file_size_ + n;
  if (!map_.covers(file_size_, end)) {
    // Reserved as zeros are written ahead: up to zero_ahead_ past the
    // frame, never past the limit, which only a frame itself crosses. The
    // window starts at this frame: the pages of the frames before it are
    // let go.
    const uint64_t to = end >= zero_limit_ ? end : end + std::min(zero_ahead_, zero_limit_ - end);
    MORVID_TRY(map_.map_window(file_, file_size_, std::max(to, allocated_)));
    allocated_ = std::max(allocated_, to);
  }
  uint8_t* out = map_.at(file_size_);
  // The bytes after the magic first, then the magic: until it is stored
  // the frame reads as zeros ahead, the end of the frames.
  uint64_t at = 0;
  for (const auto& p : parts) {
    const size_t skip = at < 4 ? static_cast<size_t>(std::min<uint64_t>(4 - at, p.size())) : 0;
    std::memcpy(out + at + skip, p.data() + skip, p.size() - skip);
    at += p.size();
  }
  std::atomic_thread_fence(std::memory_order_release);
  at = 0;
  for (const auto& p : parts) {
    if (at >= 4) break;
    std::memcpy(out + at, p.data(), static_cast<size_t>(std::min<uint64_t>(4 - at, p.size())));
    at += p.size();
  }
  file_size_ = end;
  return {};
}

Status SegmentLogStore::append_parts(std::span<const std::span<const uint8_t>> parts) {
  uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  if (budget_ == 0 && mapped_) return store_at_end(parts, n);
  if (budget_ == 0) return write_at_end(std::vector<std::span<const uint8_t>>(parts.begin(), parts.end()), n);
  // Copied into one buffer: small frames cost no allocation each, and the
  // flush is one write of one part.
  if (pending_.capacity() == 0 && budget_ <= kPendingReserve) pending_.reserve(static_cast<size_t>(budget_));
  for (const auto& p : parts) pending_.insert(pending_.end(), p.begin(), p.end());
  if (pending_.size() >= budget_) return flush();
  return {};
}

Status SegmentLogStore::append(std::vector<Bytes> chunks) {
  std::vector<std::span<const uint8_t>> parts(chunks.begin(), chunks.end());
  return append_parts(parts);
}

Status SegmentLogStore::write_magic(uint64_t frame_start) {
  if (frame_start + kRlogHeaderSize > file_size_) {
    return fail(DbError::Kind::Internal, "no frame in the segment file at " + std::to_string(frame_start));
  }
  uint8_t magic[4];
  store_le<uint32_t>(magic, kRlogMagic);
  return file_.write_at(frame_start, magic, sizeof magic);
}

Status SegmentLogStore::flush() {
  if (!writable_ || pending_.empty()) return {};
  // One write from the written end. A failure keeps every byte pending: a
  // retry writes the same bytes at the same places, so nothing lands twice
  // in the segment.
  MORVID_TRY(write_at_end({std::span<const uint8_t>(pending_)}, pending_.size()));
  pending_.clear();  // the buffer stays for the next frames
  return {};
}

Status SegmentLogStore::sync() { return file_.sync(); }

Status SegmentLogStore::cut_file(uint64_t size) {
  // A mapped page wholly past the new end would kill the process when
  // touched: the mapping goes first, and the next append maps again.
  map_.reset();
  return file_.set_size(size);
}

Status SegmentLogStore::cut_zeros_ahead() {
  if (!writable_ || allocated_ <= file_size_) return {};
  MORVID_TRY(cut_file(file_size_));
  allocated_ = file_size_;
  return file_.sync();
}

Status SegmentLogStore::end_at_last_frame(bool unsynced) {
  MORVID_TRY(flush());
  const bool cut = writable_ && allocated_ > file_size_;
  if (cut) {
    MORVID_TRY(cut_file(file_size_));
    allocated_ = file_size_;
  }
  if (!cut && !unsynced) return {};
  return file_.sync();
}

Status SegmentLogStore::truncate_to(uint64_t size) {
  if (size < file_size_) {
    pending_.clear();
    file_size_ = size;
    allocated_ = size;
    return cut_file(size);
  }
  const uint64_t keep = size - file_size_;
  if (pending_.size() > keep) pending_.resize(static_cast<size_t>(keep));
  // A write that failed part-way may have left bytes after the written end
  // (zeros written ahead go too: the log takes no more appends).
  allocated_ = file_size_;
  return cut_file(file_size_);
}

Result<size_t> SegmentReader::read(uint8_t* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    if (buf_start_ == buf_end_) {
      const size_t n = MORVID_TRY(file_->read_at(file_pos_, buf_.get(), buf_size_));
      if (n == 0) break;
      file_pos_ += n;
      buf_start_ = 0;
      buf_end_ = n;
    }
    const size_t take = std::min(len - got, buf_end_ - buf_start_);
    std::memcpy(out + got, buf_.get() + buf_start_, take);
    buf_start_ += take;
    got += take;
  }
  pos_ += got;
  return got;
}

namespace {

std::unexpected<DbError> truncated(const char* field) {
  return fail(DbError::Kind::InvalidWal, std::string("truncated replication segment while reading ") + field);
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

Result<std::optional<RlogFrame>> read_rlog_frame(SegmentReader& reader) {
  uint8_t h[kRlogHeaderSize];
  const size_t got = MORVID_TRY(reader.read(h, 4));
  if (got < 4) return std::optional<RlogFrame>{};
  const uint32_t magic = load_le<uint32_t>(h);
  // Zeros written ahead of the frames (segment_log.h).
  if (magic == 0) return std::optional<RlogFrame>{};
  if (magic != kRlogMagic) {
    return fail(DbError::Kind::InvalidWal, "invalid replication frame magic: 0x" + hex8(magic));
  }
  // The rest of the header in one read; a cut names the field it fell in.
  struct Field {
    const char* name;
    size_t end;  // offset just past the field
  };
  static constexpr Field kFields[] = {{"version", 6},    {"reserved", 8},     {"epoch", 16},
                                      {"log_index", 24}, {"payload_len", 28}, {"payload_crc32", 32}};
  const size_t rest = MORVID_TRY(reader.read(h + 4, kRlogHeaderSize - 4));
  if (rest < kRlogHeaderSize - 4) {
    for (const Field& f : kFields) {
      if (4 + rest < f.end) return truncated(f.name);
    }
  }
  const uint16_t version = load_le<uint16_t>(h + 4);
  const uint16_t flags = load_le<uint16_t>(h + 6);
  const uint32_t payload_len = load_le<uint32_t>(h + 24);
  const uint32_t stored_crc = load_le<uint32_t>(h + 28);
  if (version != kRlogVersion) return fail(DbError::version_mismatch(version, kRlogVersion));
  if (flags > kRlogFlagNoCrc) {
    return fail(DbError::Kind::InvalidWal, "unsupported replication frame flags: 0x" + hex8(flags));
  }
  if (payload_len > kMaxFramePayload) {
    return fail(DbError::Kind::InvalidWal, "frame payload exceeds limit: " + std::to_string(payload_len));
  }
  RlogFrame frame;
  frame.epoch = load_le<uint64_t>(h + 8);
  frame.log_index = load_le<uint64_t>(h + 16);
  frame.payload.resize(payload_len);
  if (MORVID_TRY(reader.read(frame.payload.data(), payload_len)) < payload_len) return truncated("payload");
  if (flags == kRlogFlagCrc) {
    const uint32_t computed = crc32(frame.payload.data(), frame.payload.size());
    if (computed != stored_crc) return fail(DbError::crc_mismatch(stored_crc, computed));
    frame.crc_checked = true;
  }
  return std::optional<RlogFrame>(std::move(frame));
}

}  // namespace morvid
