// The log read a bounded window at a time, for a pass that moves forward
// through it (the search for remains past the head at open, the reading back
// of open transactions' records at a checkpoint): nothing is allocated in
// proportion to the range, and a record longer than the window is checked
// piece by piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/pager.h"
#include "core/wal/buffer.h"
#include "util/error.h"

namespace morvid {

class LogWindow {
 public:
  static constexpr uint64_t kSize = uint64_t{1} << 20;

  // Reads of log positions in [from, to) (offsets from the log region's start).
  LogWindow(WalBuffer& wal, Pager& pager, uint64_t from, uint64_t to);

  uint64_t capacity() const { return capacity_; }
  bool covers(uint64_t pos, uint64_t n) const { return pos >= start_ && pos + n <= start_ + filled_; }

  // Log bytes [pos, pos + n), n at most capacity() and pos + n at most `to`;
  // valid until the next call. Inline: the remains search asks for every
  // eighth byte of what it passes.
  Result<const uint8_t*> at(uint64_t pos, uint64_t n) {
    if (!covers(pos, n)) MORVID_TRY(fill(pos));
    return buf_.get() + (pos - start_);
  }

  // Whether the checksum of the frame of `length` bytes at `pos` (its header
  // already checked) holds.
  Result<bool> checksum_holds(uint64_t pos, uint64_t length);

  struct Frame {
    uint8_t record_type = 0;
    uint64_t txid = 0;
    uint64_t next = 0;  // the log position just past it, padding included
  };
  // The intact frame at `pos`, ending by `to`, when one starts there: what
  // parse_wal_frame would find in the bytes [pos, to).
  Result<std::optional<Frame>> frame_at(uint64_t pos);

 private:
  // Reads the window from `pos` on.
  Status fill(uint64_t pos);

  WalBuffer& wal_;
  Pager& pager_;
  uint64_t to_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t capacity_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
};

}  // namespace morvid
