// The section codec of snapshots: per-section compression with zstd, gzip or
// raw deflate, and the way back. Compression is an optimisation that never
// fails a snapshot write: a section that does not get strictly shorter, or
// whose codec reports an error, is stored as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// The code stored in a snapshot's section table.
enum class CompressionType : uint32_t {
  None = 0,
  Zstd = 1,     // one or more zstd frames
  Gzip = 2,     // one gzip member (RFC 1952)
  Deflate = 3,  // a raw deflate stream (RFC 1951)
};

// The settings of one snapshot write.
struct CompressionOptions {
  bool enabled = false;
  CompressionType compression_type = CompressionType::Zstd;
  uint64_t min_size = 64;  // sections shorter than this are stored as they are
  int32_t level = 3;       // zstd takes it unchanged; gzip and deflate clamp it to 0..9
  friend bool operator==(const CompressionOptions&, const CompressionOptions&) = default;
};

// The stored form of a section that compression made strictly shorter.
struct CompressedSection {
  CompressionType compression = CompressionType::None;
  Bytes bytes;
};

// Compresses section `section_id` as `options` ask. Absent means "store the
// input unchanged with compression 0": compression disabled, a section below
// min_size, type None or unknown, the vector-store sections 27 and 28, a codec
// error, or a result not strictly shorter than the input.
std::optional<CompressedSection> compress_section(const CompressionOptions& options, uint32_t section_id,
                                                  ByteSpan input);

// The same for a section of `size` bytes handed out in order by `next`, one
// piece per call (an empty span once all is out), so that a large section is
// compressed without being held whole. Gives the bytes that one whole input
// would give.
std::optional<CompressedSection> compress_section_pieces(const CompressionOptions& options, uint32_t section_id,
                                                         uint64_t size, const std::function<ByteSpan()>& next);

// Whether compress_section would try to compress section `section_id` of
// `size` bytes, and with which level (gzip and deflate clamp it).
bool compresses_section(const CompressionOptions& options, uint32_t section_id, uint64_t size);

// A zstd section may be compressed in chunks of this many bytes, each its own
// frame, on as many threads: the frames in order are the section's stored
// bytes (a zstd section is one or more frames). Gzip and deflate sections are
// one stream, compressed whole.
inline constexpr uint64_t kZstdChunkBytes = uint64_t{1} << 20;

// How many chunks a section of `size` bytes is compressed in (1 unless zstd).
uint64_t section_chunks(const CompressionOptions& options, uint64_t size);

// One chunk of a zstd section as one frame that names its size; absent on a
// codec error. Not shortened: whether the whole section got shorter is for
// the caller to tell.
std::optional<Bytes> compress_zstd_chunk(int32_t level, ByteSpan chunk);

// The most bytes compress_zstd_chunk gives for a chunk of `size` bytes.
uint64_t zstd_chunk_bound(uint64_t size);

// Frees this thread's zstd compression context and output buffer (kept between sections, see
// compress_zstd_chunk): for a thread that compressed a few chunks and lives
// on. The next compression on the thread makes a new one.
void release_compression_context();

// Decodes stored section bytes of the given code. The output never exceeds
// `uncompressed_size`: a stream that decodes to more is a Compression error,
// as is any codec error (a damaged raw deflate stream gives "corrupt deflate
// stream"). Code None returns a copy.
Result<Bytes> decompress_section(ByteSpan stored, CompressionType compression, uint32_t uncompressed_size);

// Decodes stored section bytes of the given code a piece at a time, handing
// each piece in order to `take` as it comes, so that a large section is read
// through without being held whole; never more than `limit` bytes in all.
// Errors as decompress_section.
Status decode_section_pieces(ByteSpan stored, CompressionType compression, uint64_t limit,
                             const std::function<void(ByteSpan)>& take);

// Whether stored section bytes of the given code decode to exactly
// `expected`: decoded a piece at a time and compared as they come, never held
// whole beside it. A codec error is a difference.
bool section_decodes_to(ByteSpan stored, CompressionType compression, ByteSpan expected);

// The frames of a zstd section, each with the size it names, so that they
// can be decoded apart (on several threads); absent when one does not name
// its size or does not parse, or when the sizes do not add up to
// `uncompressed_size` (decompress_section then says what is wrong).
struct ZstdFrame {
  ByteSpan stored;
  uint64_t size = 0;
};
std::optional<std::vector<ZstdFrame>> zstd_frames(ByteSpan stored, uint32_t uncompressed_size);

// Decodes one frame from zstd_frames into `out`, which it must fill exactly;
// false otherwise, or on a codec error.
bool decompress_zstd_frame(ByteSpan frame, std::span<uint8_t> out);

// The codecs themselves, for other users of gzip and deflate (an OTLP body,
// for instance). `level` is used as given. The output is bounded by `max_output`.
Result<Bytes> compress_bytes(CompressionType type, int32_t level, ByteSpan input);
Result<Bytes> decompress_bytes(CompressionType type, ByteSpan input, uint64_t max_output);

}  // namespace morvid
