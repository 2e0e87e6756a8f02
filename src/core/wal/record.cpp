/*
 * Builds and parses write-ahead log frames as laid out in record.h. Writers either append a whole
 * frame, bracket a payload written in place with begin_wal_frame and finish_wal_frame, or seal a
 * pre-sized frame, and all three end in seal_frame, which stores the two length words and the CRC.
 * The readers share intact_frame for the bounds, length and checksum checks; parse_wal_frame,
 * parse_covered_wal_frame and unknown_wal_record_type_at differ only in whether the checksum is
 * checked and which side of the known-type test they keep. scan_wal_frames chains parse_wal_frame
 * across a range.
 */
#include "core/wal/record.h"

#include <array>
#include <cstring>
#include <string>

#include "util/checksum.h"

namespace morvid {
namespace {

DbError payload_too_large(uint64_t n) {
  return DbError::make(DbError::Kind::Serialization, "WAL record payload too large: " + std::to_string(n) +
                                                         " bytes (limit " + std::to_string(kMaxWalPayload) + ")");
}

// The length words and the checksum of a frame whose header and payload of
// n bytes are in place.
void seal_frame(uint8_t* p, uint64_t n) {
  // For n = 12 the length word is 36, while frame_size gives 40, the difference being 4 bytes of
  // padding.
  store_le<uint32_t>(p, static_cast<uint32_t>(n + kWalFrameOverhead));
  store_le<uint32_t>(p + 16, static_cast<uint32_t>(n));
  // The CRC covers type through payload, including the payload length stored just above, so it
  // must be computed after that store; the first length word is excluded.
  store_le<uint32_t>(p + kWalFrameHeaderSize + n, crc32(p + 4, static_cast<size_t>(16 + n)));
}

// The table is built at compile time from the type list, so a lookup is a single index, and any
// uint8_t is in range.
constexpr std::array<bool, 256> kKnownCodes = [] {
  std::array<bool, 256> known{};
  for (WalRecordType t : kWalRecordTypes) known[static_cast<uint8_t>(t)] = true;
  return known;
}();

}  // namespace

bool is_known_wal_record_type(uint8_t code) { return kKnownCodes[code]; }

std::string_view wal_record_type_name(uint8_t code) {
  switch (code) {
#define MORVID_WAL_RECORD_NAME(name, code) \
  case code:                               \
    return #name;
    MORVID_WAL_RECORD_TYPES(MORVID_WAL_RECORD_NAME)
#undef MORVID_WAL_RECORD_NAME
  }
  // The switch has no default, so every code outside the list falls through to here.
  return "unknown";
}

size_t begin_wal_frame(Bytes& out, WalRecordType type, uint64_t txid) {
  size_t start = out.size();
  out.resize(start + kWalFrameHeaderSize);
  uint8_t* p = out.data() + start;
  // The flags and reserved bytes must be written as 0; the length words are filled later by
  // seal_frame.
  std::memset(p, 0, kWalFrameHeaderSize);
  p[4] = static_cast<uint8_t>(type);
  store_le<uint64_t>(p + 8, txid);
  return start;
}

Status finish_wal_frame(Bytes& out, size_t frame_start) {
  const uint64_t n = out.size() - frame_start - kWalFrameHeaderSize;
  if (n > kMaxWalPayload) {
    // Cutting back to frame_start removes both the header and the payload, leaving out as it was
    // before begin_wal_frame.
    out.resize(frame_start);
    return fail(payload_too_large(n));
  }
  const uint64_t total = frame_size(n);
  // For n = 5, total is 32: 20 + 5 header and payload, a 4-byte checksum, then 3 bytes of padding.
  out.resize(frame_start + total);  // the checksum slot and padding, zero-filled
  seal_frame(out.data() + frame_start, n);
  return {};
}

Status seal_wal_frame_at(uint8_t* frame, WalRecordType type, uint64_t txid, uint64_t n) {
  // The check comes before any write, so the frame is untouched on failure.
  if (n > kMaxWalPayload) return fail(payload_too_large(n));
  frame[4] = static_cast<uint8_t>(type);
  store_le<uint64_t>(frame + 8, txid);
  seal_frame(frame, n);
  return {};
}

Status append_wal_frame(Bytes& out, WalRecordType type, uint64_t txid, ByteSpan payload) {
  // The check comes first so nothing is appended on failure; the reservation then covers the whole
  // padded frame.
  if (payload.size() > kMaxWalPayload) return fail(payload_too_large(payload.size()));
  out.reserve(out.size() + frame_size(payload.size()));
  size_t start = begin_wal_frame(out, type, txid);
  out.insert(out.end(), payload.begin(), payload.end());
  return finish_wal_frame(out, start);
}

Result<Bytes> encode_wal_record(const WalRecord& record) {
  Bytes out;
  MORVID_TRY(append_wal_frame(out, record.record_type, record.txid, record.payload));
  return out;
}

namespace {

// The frame at `pos` with every check of parse_wal_frame passed but the
// type's (and the checksum's when `check_crc` is false).
std::optional<WalFrameView> intact_frame(ByteSpan buf, uint64_t pos, bool check_crc = true) {
  const uint64_t len = buf.size();
  // Testing pos > len first keeps len - pos from wrapping around.
  if (pos > len || len - pos < 4) return std::nullopt;
  const uint8_t* p = buf.data() + pos;
  const uint64_t length = load_le<uint32_t>(p);
  if (length < kWalFrameOverhead) return std::nullopt;
  const uint64_t padded = round_up_8(length);
  // The padding must be present in the buffer too, since next_offset points past it.
  if (len - pos < padded) return std::nullopt;
  const uint64_t n = load_le<uint32_t>(p + 16);
  // Once n agrees with the length word, the checksum at 20 + n lies within the padded bound
  // checked above.
  if (n + kWalFrameOverhead != length) return std::nullopt;
  const uint32_t stored = load_le<uint32_t>(p + kWalFrameHeaderSize + n);
  if (check_crc && stored != crc32(p + 4, static_cast<size_t>(16 + n))) return std::nullopt;
  WalFrameView v;
  v.record_type = p[4];
  v.flags = p[5];
  v.txid = load_le<uint64_t>(p + 8);
  v.payload = buf.subspan(static_cast<size_t>(pos + kWalFrameHeaderSize), static_cast<size_t>(n));
  v.offset = pos;
  v.next_offset = pos + padded;
  return v;
}

}  // namespace

std::optional<WalFrameView> parse_wal_frame(ByteSpan buf, uint64_t pos) {
  auto v = intact_frame(buf, pos);
  if (!v || !is_known_wal_record_type(v->record_type)) return std::nullopt;
  return v;
}

std::optional<WalFrameView> parse_covered_wal_frame(ByteSpan buf, uint64_t pos) {
  auto v = intact_frame(buf, pos, false);
  if (!v || !is_known_wal_record_type(v->record_type)) return std::nullopt;
  return v;
}

std::optional<uint8_t> unknown_wal_record_type_at(ByteSpan buf, uint64_t pos) {
  auto v = intact_frame(buf, pos);
  if (!v || is_known_wal_record_type(v->record_type)) return std::nullopt;
  return v->record_type;
}

std::optional<ParsedWalRecord> parse_wal_record(ByteSpan buf, uint64_t pos) {
  auto view = parse_wal_frame(buf, pos);
  if (!view) return std::nullopt;
  ParsedWalRecord r;
  r.record_type = view->record_type;
  r.flags = view->flags;
  r.txid = view->txid;
  r.payload.assign(view->payload.begin(), view->payload.end());
  r.next_offset = view->next_offset;
  return r;
}

std::vector<WalFrameView> scan_wal_frames(ByteSpan buf, uint64_t start, uint64_t end, uint64_t min_txid) {
  std::vector<WalFrameView> frames;
  if (end > buf.size()) end = buf.size();
  // Room for every frame the length words chain through, counted first
  // without the checksums: a log of many small records otherwise grows the
  // list over and over, copying it each time.
  uint64_t chained = 0;
  // The first pass follows only the length words, without checksums, and stops where the parse
  // loop below also stops, so it counts no more frames than that loop can push.
  for (uint64_t pos = start; pos < end && end - pos >= kWalFrameOverhead; ++chained) {
    const uint64_t length = load_le<uint32_t>(buf.data() + pos);
    if (length < kWalFrameOverhead || round_up_8(length) > end - pos) break;
    pos += round_up_8(length);
  }
  frames.reserve(static_cast<size_t>(chained));
  uint64_t pos = start;
  // Bounding the span at end keeps each parse from reading a frame that runs past end.
  ByteSpan bounded = buf.first(static_cast<size_t>(end));
  while (pos < end) {
    auto frame = parse_wal_frame(bounded, pos);  // a zero length word fails the length check
    // A frame with a txid below min_txid ends the scan just as a bad frame does.
    if (!frame || frame->txid < min_txid) break;
    frames.push_back(*frame);
    pos = frame->next_offset;
  }
  return frames;
}

}  // namespace morvid
