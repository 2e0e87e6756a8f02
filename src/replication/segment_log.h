// The segment files of a replication log and their frames. A segment is
// frames back to back, no header or padding. A frame, little-endian:
//
//   offset size field
//      0    4   magic          "RLOG" (0x474F4C52)
//      4    2   version        1
//      6    2   flags          0: payload_crc32 holds the payload's CRC-32;
//                              1: no CRC (the field is 0)
//      8    8   epoch
//     16    8   log_index      1 for the first frame ever
//     24    4   payload_len    at most 64 MiB
//     28    4   payload_crc32
//     32    n   payload        an RPL1 commit payload
//
// The append store writes through (budget 0) or keeps up to `budget` bytes
// of frames in memory, written in one go when the budget is reached, when a
// flush is asked for, or when the store closes.
//
// A store may write zeros ahead of its frames, so that the appends after
// are overwrites of bytes the file already holds: forcing such an append to
// stable storage then writes its data and nothing about the file's size.
// Readers take a frame that begins with four zero bytes (no frame's magic)
// as the end of the frames: zeros written ahead, or a frame written with its
// magic left zero, to be given its magic later (write_magic). The zeros are
// cut off when the writer moves to another segment or closes; after a crash
// the writer's next open cuts them.
//
// A store that writes through (no budget) with zeros ahead may instead
// reserve them and copy its frames into a shared mapping of the file
// (SegmentWriteMode::Mapped): no system call per frame, and the bytes are
// where a read() of the file finds them, as written ones are. A frame's
// magic is stored last, so a reader meets either the end of the frames or
// the whole frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/writable_mapping.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint32_t kRlogMagic = 0x474F4C52;
inline constexpr uint16_t kRlogVersion = 1;
inline constexpr uint16_t kRlogFlagCrc = 0;
inline constexpr uint16_t kRlogFlagNoCrc = 1;
inline constexpr size_t kRlogHeaderSize = 32;
inline constexpr uint64_t kMaxFramePayload = 67108864;

struct RlogFrameHeader {
  uint16_t version = kRlogVersion;
  uint16_t flags = kRlogFlagNoCrc;
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  uint32_t payload_len = 0;
  uint32_t payload_crc32 = 0;
};

// Writes the 32 header bytes at `out`.
void encode_rlog_header(const RlogFrameHeader& h, uint8_t* out);

// How a store that writes through puts its frames in the file: by writes,
// or into a mapping of the zeros it reserves ahead of them (which needs
// zeros ahead and the operating system's Env: an Env that sees or fails
// each write cannot see a store to memory, so with one the store writes).
enum class SegmentWriteMode : uint8_t { Written, Mapped };

struct RlogFrame {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  Bytes payload;
  bool crc_checked = false;  // the payload matched the CRC the frame carries
};

class SegmentLogStore {
 public:
  SegmentLogStore() = default;
  SegmentLogStore(SegmentLogStore&&) noexcept = default;
  SegmentLogStore& operator=(SegmentLogStore&& other) noexcept;
  SegmentLogStore(const SegmentLogStore&) = delete;
  SegmentLogStore& operator=(const SegmentLogStore&) = delete;
  // Closing writes what is pending (an error is ignored) and closes the file.
  ~SegmentLogStore();

  // Creates missing directories and the file (never truncating it); appends
  // go after its current end. With `zero_ahead` > 0, a write that goes past
  // the file's end also writes up to `zero_ahead` zeros after its frames,
  // though never past `zero_limit` bytes of file.
  // Its file goes through `env` (the operating system's when null).
  static Result<SegmentLogStore> open_append(const std::string& path, uint64_t buffer_budget,
                                             uint64_t zero_ahead = 0, uint64_t zero_limit = 0,
                                             Env* env = nullptr,
                                             SegmentWriteMode mode = SegmentWriteMode::Written);
  // The same on a new file, created exclusively: whatever stands at the
  // name (a file of any kind, a link) fails, naming it, and is left alone.
  // The new name is not forced to stable storage: the manifest that names
  // the segment, written next, syncs the folder.
  static Result<SegmentLogStore> create_append(const std::string& path, uint64_t buffer_budget,
                                               uint64_t zero_ahead = 0, uint64_t zero_limit = 0,
                                               Env* env = nullptr,
                                               SegmentWriteMode mode = SegmentWriteMode::Written);
  static Result<SegmentLogStore> open_read_only(const std::string& path);

  bool is_open() const { return file_.is_open(); }
  bool writable() const { return writable_; }
  bool mapped() const { return mapped_; }
  const std::string& path() const { return path_; }
  uint64_t pending_bytes() const { return pending_.size(); }
  // Bytes of the segment with the pending ones: where the next frame begins.
  uint64_t logical_size() const { return file_size_ + pending_.size(); }

  // One frame as parts in order (the header first). With a budget they are
  // copied to the end of the pending bytes (one buffer, reused from flush
  // to flush); without one they are written at once.
  Status append_parts(std::span<const std::span<const uint8_t>> parts);
  // The same, as chunks.
  Status append(std::vector<Bytes> chunks);
  // Writes the magic of the frame that begins at `frame_start`, a frame in
  // the file whose magic was left zero.
  Status write_magic(uint64_t frame_start);
  // Writes every pending chunk in order. After a failure part-way they all
  // stay pending, and a retry rewrites the same bytes in place.
  Status flush();
  // Forces the written bytes to stable storage.
  Status sync();
  // Cuts the zeros written ahead of the frames, if any, and forces the cut
  // size to stable storage.
  Status cut_zeros_ahead();
  // Ends the segment at its last frame, on stable storage: writes the
  // pending frames, cuts the zeros ahead and forces the file once, for the
  // frames and the cut alike (not at all when there was no cut and the
  // caller has nothing `unsynced`).
  Status end_at_last_frame(bool unsynced);
  // The file's bytes, zeros ahead included.
  uint64_t file_bytes() const { return allocated_; }
  // Takes the segment back to `size` bytes (at most its logical size): pending
  // bytes beyond it are dropped and the file is cut when it already holds
  // more. Used to take back a frame whose append failed.
  Status truncate_to(uint64_t size);
  void close();

 private:
  static Result<SegmentLogStore> appending_to(File file, const std::string& path, uint64_t buffer_budget,
                                              uint64_t zero_ahead, uint64_t zero_limit, Env* env,
                                              SegmentWriteMode mode);

  std::string path_;
  File file_;
  bool writable_ = false;
  uint64_t budget_ = 0;
  uint64_t file_size_ = 0;  // bytes of frames in the file
  uint64_t allocated_ = 0;  // bytes in the file: the frames, then zeros ahead
  uint64_t zero_ahead_ = 0;
  uint64_t zero_limit_ = 0;
  Bytes pending_;  // the frames not yet written, back to back
  bool mapped_ = false;
  WritableMapping map_;  // mapped: from the last frame stored to the end of the zeros ahead

  // Writes `parts` (`n` bytes) at the end of the frames, with zeros after
  // them when the write goes past the file's end.
  Status write_at_end(std::vector<std::span<const uint8_t>> parts, uint64_t n);
  // The same through the mapping, the first four bytes stored last.
  Status store_at_end(std::span<const std::span<const uint8_t>> parts, uint64_t n);
  // Drops the mapping and sets the file's size.
  Status cut_file(uint64_t size);
};

// Reads a segment sequentially through a buffer, 8 KiB unless asked
// otherwise: a reader that takes many frames at once (catch-up) reads them
// in fewer, larger reads.
class SegmentReader {
 public:
  static constexpr size_t kDefaultBuffer = 8192;

  explicit SegmentReader(File file) : SegmentReader(std::move(file), 0) {}
  // Starts at byte `start` of the file (a frame boundary); position() counts
  // from the file's start.
  SegmentReader(File file, uint64_t start, size_t buffer = kDefaultBuffer)
      : owned_(std::move(file)), file_(&owned_), file_pos_(start), pos_(start), buf_(new uint8_t[buffer]),
        buf_size_(buffer) {}
  // Reads a file the caller keeps open, which must outlive the reader.
  SegmentReader(const File* file, uint64_t start, size_t buffer)
      : file_(file), file_pos_(start), pos_(start), buf_(new uint8_t[buffer]), buf_size_(buffer) {}
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  // Fills `out` completely; returns the bytes read, fewer only at the end.
  Result<size_t> read(uint8_t* out, size_t len);
  uint64_t position() const { return pos_; }

 private:
  File owned_;
  const File* file_;
  uint64_t file_pos_ = 0;
  uint64_t pos_ = 0;
  std::unique_ptr<uint8_t[]> buf_;  // not cleared: only bytes read are used
  size_t buf_size_;
  size_t buf_start_ = 0;
  size_t buf_end_ = 0;
};

// The next frame; none at the clean end of the segment (also when fewer than
// 4 bytes remain, or where four zero bytes stand for a magic: zeros written
// ahead of the frames). InvalidWal for a bad magic, unsupported flags, an
// oversized payload length or a frame cut short; VersionMismatch;
// CrcMismatch.
Result<std::optional<RlogFrame>> read_rlog_frame(SegmentReader& reader);

}  // namespace morvid
