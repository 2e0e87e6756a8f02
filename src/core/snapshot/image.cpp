/*
 * Hands a snapshot's bytes to a sink in offset order: the head, then each piece at its position
 * with zeros filling any gap, then zeros up to a 4-byte trailer holding the CRC-32 of everything
 * before it. write_to computes the checksum as the bytes pass, and to_bytes gathers them into one
 * buffer.
 */
#include "core/snapshot/image.h"

#include <algorithm>

#include "core/snapshot/format.h"
#include "util/checksum.h"

namespace morvid {

Status SnapshotImage::write_body(const std::function<Status(uint64_t at, ByteSpan)>& out) const {
  static constexpr uint8_t kZeros[kSectionAlign] = {};
  // The body begins right after the header and section table; hand advances pos by each span it
  // passes on, so out sees consecutive offsets.
  uint64_t pos = head_.size();
  const auto hand = [&](ByteSpan bytes) -> Status {
    MORVID_TRY(out(pos, bytes));
    pos += bytes.size();
    return {};
  };
  // Writes at most 64 zero bytes per call until pos reaches at, and nothing if pos is already
  // there.
  const auto pad_to = [&](uint64_t at) -> Status {
    while (pos < at) MORVID_TRY(hand(ByteSpan(kZeros, std::min<uint64_t>(at - pos, sizeof kZeros))));
    return {};
  };
  Bytes produced;
  for (const Piece& p : pieces_) {
    MORVID_TRY(pad_to(p.at));
    if (p.fill) {
      // One reused buffer of at most kPieceBytes: a 3 MiB piece takes three fill calls, at 0, 1
      // MiB and 2 MiB.
      produced.resize(std::min<uint64_t>(p.size, kPieceBytes));
      for (uint64_t done = 0; done < p.size;) {
        const uint64_t take = std::min<uint64_t>(produced.size(), p.size - done);
        p.fill(done, std::span<uint8_t>(produced.data(), take));
        MORVID_TRY(hand(ByteSpan(produced.data(), take)));
        done += take;
      }
    } else if (p.shared) {
      MORVID_TRY(hand(p.shared_bytes));
    } else if (!p.words.empty()) {
      MORVID_TRY(hand(ByteSpan(reinterpret_cast<const uint8_t*>(p.words.data()), 4 * p.words.size())));
    } else {
      MORVID_TRY(hand(ByteSpan(p.bytes)));
    }
  }
  // Stops before the trailer, which write_to appends once the checksum is complete.
  return pad_to(size_ - 4);
}

Status SnapshotImage::write_to(const Sink& sink) const {
  uint32_t crc = crc32_update(0, head_.data(), head_.size());
  MORVID_TRY(sink(ByteSpan(head_)));
  MORVID_TRY(write_body([&](uint64_t, ByteSpan bytes) -> Status {
    crc = crc32_update(crc, bytes.data(), bytes.size());
    return sink(bytes);
  }));
  uint8_t trailer[4];
  store_le<uint32_t>(trailer, crc);
  return sink(ByteSpan(trailer, sizeof trailer));
}

Bytes SnapshotImage::to_bytes() const {
  Bytes out;
  out.reserve(size_);
  (void)write_to([&](ByteSpan b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  return out;
}

}  // namespace morvid
