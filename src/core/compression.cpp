#include "core/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace morvid {
namespace {

constexpr size_t kStagingBytes = 32 * 1024;
constexpr uint32_t kVectorStoreIndexSection = 27;
constexpr uint32_t kVectorStoreDataSection = 28;

// Upper bounds of the expansion of each codec, used only to size the first
// reservation of an output buffer, so that a tiny crafted stream that claims
// a large size cannot make us reserve gigabytes up front.
constexpr uint64_t kDeflateMaxRatio = 1032;
constexpr uint64_t kZstdMaxRatio = 65536;

DbError codec_error(std::string text) { return DbError::make(DbError::Kind::Compression, std::move(text)); }

DbError too_large(uint64_t limit) {
  return codec_error("decompressed data exceeds the declared size of " + std::to_string(limit) + " bytes");
}

uint64_t first_reservation(CompressionType type, size_t stored, uint64_t limit) {
  const uint64_t ratio = type == CompressionType::Zstd ? kZstdMaxRatio : kDeflateMaxRatio;
  const uint64_t bound = stored > (UINT64_MAX - 4096) / ratio ? UINT64_MAX : stored * ratio + 4096;
  return std::min(limit, bound);
}

// ---- zstd ----

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The input of a compressor: its total size, and its pieces in order.
struct PieceInput {
  uint64_t size = 0;
  const std::function<ByteSpan()>& next;  // an empty span once all is handed out
};

// This thread's context, reset whole and set to `level`. Each thread keeps
// one: its tables and buffers are reused by the thread's next section instead
// of being allocated and cleared again. A use starts by resetting it whole,
// so that nothing of an earlier frame (nor of one given up midway) carries
// over and the bytes are those of a new one.
thread_local std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> t_zstd_context;
// This thread's output buffer of compress_zstd_chunk, kept beside it.
thread_local Bytes t_zstd_scratch;

Result<ZSTD_CCtx*> fresh_zstd_context(int32_t level) {
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>& ctx = t_zstd_context;
  if (!ctx) {
    ctx.reset(ZSTD_createCCtx());
    if (!ctx) throw std::bad_alloc();
  }
  size_t rc = ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return fail(codec_error(ZSTD_getErrorName(rc)));
  rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return fail(codec_error(ZSTD_getErrorName(rc)));
  return ctx.get();
}

// Compression stops early with an error once the output reaches `give_up_at`
// bytes: a section that does not get shorter is stored as it is anyway. The
// size is announced up front, so pieces give the frame that one whole input
// would.
Result<Bytes> zstd_compress(int32_t level, const PieceInput& input, uint64_t give_up_at) {
  ZSTD_CCtx* const c = MORVID_TRY(fresh_zstd_context(level));
  size_t rc = ZSTD_CCtx_setPledgedSrcSize(c, input.size);
  if (ZSTD_isError(rc)) return fail(codec_error(ZSTD_getErrorName(rc)));
  Bytes out;
  uint8_t staging[kStagingBytes];
  uint64_t fed = 0;
  for (;;) {
    const ByteSpan piece = fed < input.size ? input.next() : ByteSpan{};
    if (fed < input.size && piece.empty()) return fail(codec_error("input ended before its announced size"));
    fed += piece.size();
    const ZSTD_EndDirective mode = fed >= input.size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{staging, sizeof staging, 0};
      rc = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(rc)) return fail(codec_error(ZSTD_getErrorName(rc)));
      if (o.pos >= give_up_at - out.size()) return fail(codec_error("output not smaller than input"));
      out.insert(out.end(), staging, staging + o.pos);
      if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
    }
    if (mode == ZSTD_e_end) return out;
  }
}

// The total of the sizes that the frames of `input` name; unknown when there
// is no frame, when one does not name its size, or is damaged or cut short.
unsigned long long zstd_named_size(ByteSpan input) {
  if (input.empty()) return ZSTD_CONTENTSIZE_UNKNOWN;  // not even one frame
  unsigned long long total = 0;
  while (!input.empty()) {
    const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
    const size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
        size > UINT64_MAX - total) {
      return ZSTD_CONTENTSIZE_UNKNOWN;
    }
    total += size;
    input = input.subspan(frame);
  }
  return total;
}

// Each piece of a decoded stream, in order, as it is decoded: never more
// than `limit` bytes in all.
using DecodedPiece = std::function<void(ByteSpan)>;

Status zstd_stream(ZSTD_DCtx* ctx, ByteSpan input, uint64_t limit, const DecodedPiece& take) {
  uint8_t staging[kStagingBytes];
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  uint64_t produced = 0;
  size_t rc = 0;
  for (;;) {
    ZSTD_outBuffer o{staging, sizeof staging, 0};
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) return fail(codec_error(ZSTD_getErrorName(rc)));
    if (o.pos > limit - produced) return fail(too_large(limit));
    produced += o.pos;
    take(ByteSpan(staging, o.pos));
    // rc 0: a frame just ended. Otherwise, with the input used up, a buffer
    // the decoder did not fill means it needs input that is not there.
    if (in.pos == in.size && (rc == 0 || o.pos < o.size)) break;
  }
  if (rc != 0) return fail(codec_error("truncated zstd stream"));
  return {};
}

std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> new_zstd_dctx() {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

Result<Bytes> zstd_decompress(ByteSpan input, uint64_t limit) {
  const auto ctx = new_zstd_dctx();
  // Frames that all name their sizes (ours all do) are decoded in one call
  // straight into a buffer of their total size, while it is within what the
  // first reservation allows. Anything else, or any failure, takes the
  // streaming path, which says what is wrong.
  const unsigned long long named = zstd_named_size(input);
  if (named != ZSTD_CONTENTSIZE_UNKNOWN && named != ZSTD_CONTENTSIZE_ERROR &&
      named <= first_reservation(CompressionType::Zstd, input.size(), limit)) {
    Bytes out(static_cast<size_t>(named));
    const size_t rc = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), input.data(), input.size());
    if (!ZSTD_isError(rc) && rc == out.size()) return out;
  }
  Bytes out;
  out.reserve(first_reservation(CompressionType::Zstd, input.size(), limit));
  MORVID_TRY(zstd_stream(ctx.get(), input, limit, [&](ByteSpan piece) { out.insert(out.end(), piece.begin(), piece.end()); }));
  return out;
}

// ---- zlib (gzip and raw deflate) ----

int window_bits(CompressionType type) { return type == CompressionType::Gzip ? 15 + 16 : -15; }

std::string zlib_text(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  return "zlib error " + std::to_string(rc);
}

// Feeds the next piece of the input (zlib counts in 32 bits) once the last is used up.
void feed(z_stream& s, ByteSpan input, size_t& fed) {
  if (s.avail_in != 0 || fed == input.size()) return;
  const size_t chunk = std::min<size_t>(input.size() - fed, UINT32_MAX);
  s.next_in = const_cast<Bytef*>(input.data() + fed);
  s.avail_in = static_cast<uInt>(chunk);
  fed += chunk;
}

Result<Bytes> zlib_compress(CompressionType type, int32_t level, const PieceInput& input, uint64_t give_up_at) {
  z_stream s{};
  int rc = deflateInit2(&s, level, Z_DEFLATED, window_bits(type), 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) return fail(codec_error(zlib_text(s, rc)));
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, deflateEnd);
  Bytes out;
  uint8_t staging[kStagingBytes];
  uint64_t taken = 0;  // bytes of the input handed out so far
  ByteSpan piece;
  size_t fed = 0;      // bytes of `piece` given to zlib
  for (;;) {
    if (s.avail_in == 0 && fed == piece.size() && taken < input.size) {
      piece = input.next();
      if (piece.empty()) return fail(codec_error("input ended before its announced size"));
      taken += piece.size();
      fed = 0;
    }
    feed(s, piece, fed);
    const bool last = taken >= input.size && fed == piece.size();
    s.next_out = staging;
    s.avail_out = sizeof staging;
    rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return fail(codec_error(zlib_text(s, rc)));
    const size_t produced = sizeof staging - s.avail_out;
    if (produced >= give_up_at - out.size()) return fail(codec_error("output not smaller than input"));
    out.insert(out.end(), staging, staging + produced);
    if (rc == Z_STREAM_END) return out;
  }
}

Status zlib_stream(CompressionType type, ByteSpan input, uint64_t limit, const DecodedPiece& take) {
  z_stream s{};
  int rc = inflateInit2(&s, window_bits(type));
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) return fail(codec_error(zlib_text(s, rc)));
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, inflateEnd);
  const auto corrupt = [&](int code) {
    if (type == CompressionType::Deflate) return fail(codec_error("corrupt deflate stream"));
    return fail(codec_error(zlib_text(s, code)));
  };
  uint8_t staging[kStagingBytes];
  uint64_t total = 0;
  size_t fed = 0;
  for (;;) {
    feed(s, input, fed);
    s.next_out = staging;
    s.avail_out = sizeof staging;
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) return corrupt(rc);
    const size_t produced = sizeof staging - s.avail_out;
    if (produced > limit - total) return fail(too_large(limit));
    total += produced;
    take(ByteSpan(staging, produced));
    if (rc == Z_STREAM_END) return {};
    // Input used up and the output not full: the stream ends too early.
    if (s.avail_in == 0 && fed == input.size() && produced < sizeof staging) {
      if (type == CompressionType::Deflate) return corrupt(Z_DATA_ERROR);
      return fail(codec_error("unexpected end of gzip stream"));
    }
  }
}

Result<Bytes> zlib_decompress(CompressionType type, ByteSpan input, uint64_t limit) {
  Bytes out;
  out.reserve(first_reservation(type, input.size(), limit));
  MORVID_TRY(zlib_stream(type, input, limit, [&](ByteSpan piece) { out.insert(out.end(), piece.begin(), piece.end()); }));
  return out;
}

Result<Bytes> compress_pieces(CompressionType type, int32_t level, const PieceInput& input, uint64_t give_up_at) {
  switch (type) {
    case CompressionType::Zstd: return zstd_compress(level, input, give_up_at);
    case CompressionType::Gzip:
    case CompressionType::Deflate: return zlib_compress(type, level, input, give_up_at);
    case CompressionType::None: break;
  }
  return fail(codec_error("unknown compression type " + std::to_string(static_cast<uint32_t>(type))));
}

// One span as a piece input.
std::function<ByteSpan()> whole(ByteSpan input) {
  return [input, done = false]() mutable {
    if (done) return ByteSpan{};
    done = true;
    return input;
  };
}

}  // namespace

Result<Bytes> compress_bytes(CompressionType type, int32_t level, ByteSpan input) {
  if (type == CompressionType::None) return Bytes(input.begin(), input.end());
  const std::function<ByteSpan()> next = whole(input);
  return compress_pieces(type, level, PieceInput{input.size(), next}, UINT64_MAX);
}

Result<Bytes> decompress_bytes(CompressionType type, ByteSpan input, uint64_t max_output) {
  switch (type) {
    case CompressionType::Zstd: return zstd_decompress(input, max_output);
    case CompressionType::Gzip:
    case CompressionType::Deflate: return zlib_decompress(type, input, max_output);
    case CompressionType::None:
      if (input.size() > max_output) return fail(too_large(max_output));
      return Bytes(input.begin(), input.end());
  }
  return fail(codec_error("unknown compression type " + std::to_string(static_cast<uint32_t>(type))));
}

std::optional<CompressedSection> compress_section(const CompressionOptions& options, uint32_t section_id,
                                                  ByteSpan input) {
  const std::function<ByteSpan()> next = whole(input);
  return compress_section_pieces(options, section_id, input.size(), next);
}

bool compresses_section(const CompressionOptions& options, uint32_t section_id, uint64_t size) {
  if (section_id == kVectorStoreIndexSection || section_id == kVectorStoreDataSection) return false;
  if (!options.enabled || size < options.min_size) return false;
  switch (options.compression_type) {
    case CompressionType::Zstd:
    case CompressionType::Gzip:
    case CompressionType::Deflate: return true;
    case CompressionType::None: break;
  }
  return false;
}

uint64_t section_chunks(const CompressionOptions& options, uint64_t size) {
  if (options.compression_type != CompressionType::Zstd || size <= kZstdChunkBytes) return 1;
  return (size + kZstdChunkBytes - 1) / kZstdChunkBytes;
}

std::optional<Bytes> compress_zstd_chunk(int32_t level, ByteSpan chunk) {
  auto c = fresh_zstd_context(level);
  if (!c) return std::nullopt;
  // One call into this thread's buffer of the bound (the frame names its
  // size), then a copy of exactly the frame: a fresh buffer of the bound per
  // chunk would be zero-filled and faulted in only to be cut down again.
  Bytes& scratch = t_zstd_scratch;
  const size_t bound = ZSTD_compressBound(chunk.size());
  if (scratch.size() < bound) scratch.resize(bound);
  const size_t n = ZSTD_compress2(*c, scratch.data(), bound, chunk.data(), chunk.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
}

uint64_t zstd_chunk_bound(uint64_t size) { return ZSTD_compressBound(size); }

std::optional<CompressedSection> compress_section_pieces(const CompressionOptions& options, uint32_t section_id,
                                                         uint64_t size, const std::function<ByteSpan()>& next) {
  if (!compresses_section(options, section_id, size)) return std::nullopt;
  int32_t level = options.level;
  if (options.compression_type != CompressionType::Zstd) level = std::clamp(level, 0, 9);
  auto out = compress_pieces(options.compression_type, level, PieceInput{size, next}, size);
  if (!out || out->size() >= size) return std::nullopt;
  return CompressedSection{options.compression_type, std::move(*out)};
}

void release_compression_context() {
  t_zstd_context.reset();
  t_zstd_scratch = Bytes();
}

std::optional<std::vector<ZstdFrame>> zstd_frames(ByteSpan stored, uint32_t uncompressed_size) {
  std::vector<ZstdFrame> frames;
  uint64_t total = 0;
  while (!stored.empty()) {
    const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
    const size_t length = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(length) ||
        size > uint64_t{uncompressed_size} - total) {
      return std::nullopt;
    }
    frames.push_back(ZstdFrame{stored.first(length), size});
    total += size;
    stored = stored.subspan(length);
  }
  if (frames.empty() || total != uncompressed_size) return std::nullopt;
  return frames;
}

bool decompress_zstd_frame(ByteSpan frame, std::span<uint8_t> out) {
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  if (!ctx) return false;
  const size_t rc = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.data(), frame.size());
  return !ZSTD_isError(rc) && rc == out.size();
}

Result<Bytes> decompress_section(ByteSpan stored, CompressionType compression, uint32_t uncompressed_size) {
  return decompress_bytes(compression, stored, uncompressed_size);
}

Status decode_section_pieces(ByteSpan stored, CompressionType compression, uint64_t limit,
                             const std::function<void(ByteSpan)>& take) {
  switch (compression) {
    case CompressionType::None:
      if (stored.size() > limit) return fail(too_large(limit));
      take(stored);
      return {};
    case CompressionType::Zstd: return zstd_stream(new_zstd_dctx().get(), stored, limit, take);
    case CompressionType::Gzip:
    case CompressionType::Deflate: return zlib_stream(compression, stored, limit, take);
  }
  return fail(codec_error("unknown compression type " + std::to_string(static_cast<uint32_t>(compression))));
}

bool section_decodes_to(ByteSpan stored, CompressionType compression, ByteSpan expected) {
  uint64_t at = 0;
  bool same = true;
  const Status decoded = decode_section_pieces(stored, compression, expected.size(), [&](ByteSpan piece) {
    same = same && std::equal(piece.begin(), piece.end(), expected.begin() + static_cast<ptrdiff_t>(at));
    at += piece.size();
  });
  return decoded.has_value() && same && at == expected.size();
}

}  // namespace morvid
