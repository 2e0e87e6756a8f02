// A snapshot's bytes on their way out: held as an image, or handed to a
// target as soon as they are final.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/snapshot/input.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Where a snapshot's bytes go as soon as they are final, instead of being
// held until the whole snapshot is made. `append` gets the bytes that follow
// the head in order, each call at the offset where the last one ended;
// `finish` then gets the head (the snapshot header and the section table,
// known only once every section is placed, which starts at offset 0) and
// makes the whole snapshot durable. A failure of either stops the write.
struct SnapshotTarget {
  std::function<Status(uint64_t at, ByteSpan bytes)> append;
  std::function<Status(ByteSpan head)> finish;
};

// A snapshot ready to be stored: its exact length, and its bytes handed out
// in order. A section that grows with the range of node ids rather than with
// the graph (the node-id map: 4 bytes for every id up to the largest) is not
// held: when stored uncompressed its bytes are produced piece by piece as
// they are handed out, and when compressed it was compressed the same way.
// So one very large node id costs no memory beyond a bounded buffer.
class SnapshotImage {
 public:
  using Sink = std::function<Status(ByteSpan)>;

  // The snapshot length, trailer included.
  uint64_t size() const { return size_; }
  // Hands bytes [0, size()) to `sink` in order, computing the trailer's
  // checksum on the way; stops at the first failure of the sink.
  Status write_to(const Sink& sink) const;
  // The whole snapshot in one buffer.
  Bytes to_bytes() const;
  // What the next write may reuse of this one (SnapshotReader::note_written).
  const WrittenSections& written() const { return written_; }

 private:
  friend class SectionSink;
  // Hands the bytes between the head and the trailer to `out` in order,
  // each with its offset.
  Status write_body(const std::function<Status(uint64_t at, ByteSpan)>& out) const;
  static constexpr uint64_t kPieceBytes = 1 << 20;  // of a produced section at a time
  // Fills bytes [from, from + out.size()) of a produced section.
  using Fill = std::function<void(uint64_t from, std::span<uint8_t> out)>;
  // One section's stored bytes at its place: held (in `bytes`, in `words`
  // for an array of u32 values taken over as it was made, or in an array
  // shared with the builder), or produced.
  struct Piece {
    uint64_t at = 0;  // its position in the snapshot
    uint64_t size = 0;
    Bytes bytes;
    std::vector<uint32_t> words;
    std::shared_ptr<const void> shared;  // set: `shared_bytes` are in an array it keeps
    ByteSpan shared_bytes;
    Fill fill;  // set: produced piece by piece when handed out
  };

  WrittenSections written_;
  Bytes head_;                 // the header and the section table
  std::vector<Piece> pieces_;  // by position; zeros fill the gaps between them
  uint64_t size_ = 0;
};

}  // namespace morvid
