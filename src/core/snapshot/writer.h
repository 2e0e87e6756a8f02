// The snapshot writer: turns one consistent picture of the whole graph into
// the bytes of a snapshot (core/snapshot/format.h), held in an image or
// handed to a target as they are made. No I/O of its own, no locks, nothing
// kept between calls.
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

// What a snapshot written through a target leaves to its caller.
struct StreamedSnapshot {
  uint64_t size = 0;         // the snapshot length, trailer included
  WrittenSections written;   // see SnapshotImage::written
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
  // One section's stored bytes at its place: held (in `bytes`, or in `words`
  // for an array of u32 values taken over as it was made), or produced.
  struct Piece {
    uint64_t at = 0;  // its position in the snapshot
    uint64_t size = 0;
    Bytes bytes;
    std::vector<uint32_t> words;
    Fill fill;  // set: produced piece by piece when handed out
  };

  WrittenSections written_;
  Bytes head_;                 // the header and the section table
  std::vector<Piece> pieces_;  // by position; zeros fill the gaps between them
  uint64_t size_ = 0;
};

// The snapshot of the graph pulled from `source`, with the names and
// settings of `meta`. The source is pulled once, its nodes to their end and
// then its edges to theirs, before any section is laid out, and never again
// (nor after a refusal): a source may let go of what it holds at its end.
// Refuses with InvalidSnapshot (no image is made; sections already final are
// handed to the compressing threads while the rest is pulled, and dropped):
//  - an edge whose source or destination is not a node
//    ("Edge references missing node(s): src={}, dst={}", the first such edge
//    in the source's order);
//  - a node id above kMaxNodeId, or the same node id twice;
//  - a graph whose sections do not fit their 32-bit sizes and positions.
// A source out of order is an Internal error.
Result<SnapshotImage> build_snapshot(const SnapshotMeta& meta, const SnapshotSource& source);

// The snapshot build_snapshot would make, written through `target` while it
// is made, with the same refusals; after a refusal the target may have been
// given some bytes, but never `finish`.
Result<StreamedSnapshot> stream_snapshot(const SnapshotMeta& meta, const SnapshotSource& source,
                                         const SnapshotTarget& target);

// The snapshot of a graph held in memory (through in_memory_source).
Result<SnapshotImage> build_snapshot(SnapshotInput input);

// The same snapshot as one buffer.
Result<Bytes> write_snapshot(SnapshotInput input);

}  // namespace morvid
