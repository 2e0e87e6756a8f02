/*
 * Reads a log range through WalBuffer::read_into, one window of at most kSize bytes at a time, and
 * validates frames found in it. frame_at checks a frame's length, payload-length field, record
 * type and checksum before returning its type, txid and the position past its padding.
 * checksum_holds feeds the covered bytes to the CRC in window-sized chunks, so a frame larger than
 * the window can still be verified.
 */
#include "core/wal/log_window.h"

#include <algorithm>
#include <span>

#include "core/wal/record.h"
#include "util/checksum.h"
#include "util/binary.h"

namespace morvid {

LogWindow::LogWindow(WalBuffer& wal, Pager& pager, uint64_t from, uint64_t to)
    : wal_(wal),
      pager_(pager),
      to_(to),
      capacity_(std::min(kSize, to > from ? to - from : 0)) {
  // At least one byte is allocated, so an empty range still has a buffer.
  buf_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(capacity_, 1)));
}

Status LogWindow::fill(uint64_t pos) {
  // Never reads past to_: near the end of the range the window is shorter than its capacity.
  const uint64_t len = std::min(capacity_, to_ - pos);
  MORVID_TRY(wal_.read_into(wal_.wal_offset + pos, std::span<uint8_t>(buf_.get(), static_cast<size_t>(len)), pager_));
  start_ = pos;
  filled_ = len;
  return {};
}

Result<bool> LogWindow::checksum_holds(uint64_t pos, uint64_t length) {
  // Example: a 40-byte frame at pos 0 has bytes 4..36 checksummed and the stored CRC at 36..40.
  const uint64_t covered_end = pos + length - 4;  // the checksum covers bytes 4 .. length - 4
  uint32_t crc = 0;
  bool first = true;
  for (uint64_t at_pos = pos + 4; at_pos < covered_end;) {
    const uint64_t n = std::min(capacity_, covered_end - at_pos);
    const uint8_t* p = MORVID_TRY(at(at_pos, n));
    crc = first ? crc32(p, static_cast<size_t>(n)) : crc32_update(crc, p, static_cast<size_t>(n));
    first = false;
    at_pos += n;
  }
  const uint8_t* stored = MORVID_TRY(at(covered_end, 4));
  return load_le<uint32_t>(stored) == crc;
}

Result<std::optional<LogWindow::Frame>> LogWindow::frame_at(uint64_t pos) {
  if (pos > to_ || to_ - pos < kWalFrameOverhead) return std::nullopt;
  const uint8_t* p = MORVID_TRY(at(pos, kWalFrameHeaderSize));
  const uint64_t length = load_le<uint32_t>(p);
  // The frame, padded to a multiple of 8, must end at or before to_.
  if (length < kWalFrameOverhead || round_up_8(length) > to_ - pos) return std::nullopt;
  // The word at offset 16 plus the fixed overhead must equal the frame's length; any other value
  // ends the scan.
  if (uint64_t{load_le<uint32_t>(p + 16)} + kWalFrameOverhead != length) return std::nullopt;
  Frame f{p[4], load_le<uint64_t>(p + 8), pos + round_up_8(length)};
  if (!is_known_wal_record_type(f.record_type)) return std::nullopt;
  if (!MORVID_TRY(checksum_holds(pos, length))) return std::nullopt;
  return f;
}

}  // namespace morvid
