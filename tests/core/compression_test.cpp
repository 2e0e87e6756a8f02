#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <zstd.h>

#include "core/compression.h"

namespace morvid {
namespace {

Bytes compressible(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("graph database "[i % 15]);
  return b;
}

Bytes random_bytes(size_t n, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

CompressionOptions options(CompressionType t, int32_t level = 3, uint64_t min_size = 64) {
  return CompressionOptions{true, t, min_size, level};
}

const CompressionType kCodecs[] = {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate};

TEST(Compression, EveryCodecRoundTrips) {
  for (CompressionType t : kCodecs) {
    for (size_t n : {size_t{64}, size_t{1000}, size_t{300000}}) {
      const Bytes in = compressible(n);
      auto c = compress_section(options(t), 5, in);
      ASSERT_TRUE(c) << static_cast<int>(t) << " " << n;
      EXPECT_EQ(c->compression, t);
      EXPECT_LT(c->bytes.size(), in.size());
      auto back = decompress_section(c->bytes, t, static_cast<uint32_t>(n));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, in);
    }
  }
}

// A section handed over in pieces compresses to the bytes of the whole input,
// for pieces of every shape, and is stored as it is under the same rules.
TEST(Compression, PiecesGiveTheBytesOfTheWholeInput) {
  Bytes in = compressible(3 << 20);
  const Bytes noise = random_bytes(1 << 20);
  std::copy(noise.begin(), noise.end(), in.begin() + (1 << 20));
  for (CompressionType t : kCodecs) {
    const auto whole = compress_section(options(t), 1, in);
    ASSERT_TRUE(whole);
    for (size_t piece : {size_t{1000}, size_t{1} << 20, in.size()}) {
      size_t done = 0;
      const std::function<ByteSpan()> next = [&]() -> ByteSpan {
        const size_t take = std::min(piece, in.size() - done);
        done += take;
        return ByteSpan(in).subspan(done - take, take);
      };
      const auto pieces = compress_section_pieces(options(t), 1, in.size(), next);
      ASSERT_TRUE(pieces) << static_cast<int>(t) << " " << piece;
      EXPECT_EQ(pieces->compression, t);
      EXPECT_EQ(pieces->bytes, whole->bytes) << static_cast<int>(t) << " " << piece;
    }
  }
  const Bytes incompressible = random_bytes(5000);
  bool handed = false;
  const std::function<ByteSpan()> once = [&]() -> ByteSpan {
    if (handed) return {};
    handed = true;
    return incompressible;
  };
  EXPECT_FALSE(compress_section_pieces(options(CompressionType::Zstd), 1, incompressible.size(), once));
}

// A thread reuses its zstd context from one section to the next: what it
// compressed before (another level, a section given up midway because it
// does not shrink, one whose pieces ran out early) never changes the bytes,
// which are those a fresh thread gives.
TEST(Compression, ZstdBytesDoNotDependOnTheThreadsEarlierSections) {
  Bytes mixed = compressible(1 << 20);
  const Bytes noise = random_bytes(1 << 18, 7);
  std::copy(noise.begin(), noise.end(), mixed.begin() + (1 << 19));
  struct Step {
    const Bytes* input;
    int32_t level;
    size_t handed;  // bytes the pieces hand out before running dry (all: the whole input)
  };
  const Bytes small = compressible(5000);
  const Bytes incompressible = random_bytes(1 << 20, 3);
  const Step steps[] = {
      {&mixed, 19, mixed.size()},   {&small, 1, small.size()},     {&incompressible, 3, incompressible.size()},
      {&mixed, 3, mixed.size()},    {&mixed, 3, 300000},           {&small, 3, small.size()},
      {&mixed, -5, mixed.size()},   {&mixed, 3, mixed.size()},
  };
  const auto compress = [](const Step& step) {
    size_t done = 0;
    const std::function<ByteSpan()> next = [&]() -> ByteSpan {
      const size_t take = std::min<size_t>(65536, step.handed - done);
      done += take;
      return ByteSpan(*step.input).subspan(done - take, take);
    };
    return compress_section_pieces(options(CompressionType::Zstd, step.level), 3, step.input->size(), next);
  };
  std::vector<std::optional<CompressedSection>> fresh;
  for (const Step& step : steps) {
    std::thread([&] { fresh.push_back(compress(step)); }).join();
  }
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto again = compress(steps[i]);
    ASSERT_EQ(again.has_value(), fresh[i].has_value()) << i;
    if (again) {
      EXPECT_EQ(again->bytes, fresh[i]->bytes) << i;
    }
  }
  EXPECT_FALSE(fresh[2]);  // given up
  EXPECT_FALSE(fresh[4]);  // ran dry
  EXPECT_TRUE(fresh[3] && fresh[7] && fresh[3]->bytes == fresh[7]->bytes);
}

// A zstd section is one or more frames, decoded until the input is used up:
// frames from compress_zstd_chunk (each naming its size), frames that do not
// name it, and a mix, decode to the whole; more output than declared, a cut
// or damaged later frame, and bytes after the last frame are errors.
TEST(Compression, ZstdSectionsOfSeveralFramesDecodeWhole) {
  const Bytes a = compressible(300000), b = random_bytes(70000, 5), c = compressible(5000);
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  whole.insert(whole.end(), c.begin(), c.end());
  const auto named = [](const Bytes& in) { return compress_zstd_chunk(3, in).value(); };
  const auto unnamed = [](const Bytes& in) {  // a streamed frame: no content size in its header
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(in.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{in.data(), in.size(), 0};
    size_t left = ZSTD_compressStream2(ctx, &o, &i, ZSTD_e_continue);
    while (!ZSTD_isError(left) && (left = ZSTD_compressStream2(ctx, &o, &i, ZSTD_e_end)) != 0) {
    }
    EXPECT_FALSE(ZSTD_isError(left));
    ZSTD_freeCCtx(ctx);
    out.resize(o.pos);
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    return out;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes all_named = join({named(a), named(b), named(c)});
  const Bytes mixed = join({named(a), unnamed(b), named(c)});
  const Bytes all_unnamed = join({unnamed(a), unnamed(b), unnamed(c)});
  for (const Bytes* stored : {&all_named, &mixed, &all_unnamed}) {
    SCOPED_TRACE(stored - &all_named);
    const auto out = decompress_section(*stored, CompressionType::Zstd, static_cast<uint32_t>(whole.size()));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, whole);
    const auto over = decompress_section(*stored, CompressionType::Zstd, static_cast<uint32_t>(whole.size() - 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), DbError::Kind::Compression);
    Bytes cut = *stored;
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(decompress_section(cut, CompressionType::Zstd, static_cast<uint32_t>(whole.size())));
    Bytes damaged = *stored;
    damaged[damaged.size() - 40] ^= 0x5A;  // inside the last frame
    const auto bad = decompress_section(damaged, CompressionType::Zstd, static_cast<uint32_t>(whole.size()));
    EXPECT_FALSE(bad && *bad == whole);
    Bytes trailing = *stored;
    trailing.push_back(0x28);  // the first byte of a frame's magic, and nothing else
    EXPECT_FALSE(decompress_section(trailing, CompressionType::Zstd, static_cast<uint32_t>(whole.size())));
  }
}

// A stored section is compared with a new one as it decodes, for every
// codec and a zstd section of several frames: the same bytes match, and a
// byte changed on either side, a length that differs, a cut stream and a
// damaged one do not.
TEST(Compression, StoredSectionsCompareAsTheyDecode) {
  Bytes whole = compressible(3 << 20);
  const Bytes noise = random_bytes(200000, 7);
  std::copy(noise.begin(), noise.end(), whole.begin() + (2 << 20) + 5);
  struct Stored {
    CompressionType type;
    Bytes bytes;
  };
  std::vector<Stored> forms = {{CompressionType::None, whole}};
  for (CompressionType t : kCodecs) {
    auto c = compress_section(options(t), 1, whole);
    ASSERT_TRUE(c);
    forms.push_back({t, std::move(c->bytes)});
  }
  Bytes frames;  // 1 MiB frames, as the writer stores large sections
  for (size_t at = 0; at < whole.size(); at += kZstdChunkBytes) {
    const Bytes f = compress_zstd_chunk(3, ByteSpan(whole).subspan(at, std::min<size_t>(kZstdChunkBytes, whole.size() - at))).value();
    frames.insert(frames.end(), f.begin(), f.end());
  }
  forms.push_back({CompressionType::Zstd, frames});
  for (const Stored& f : forms) {
    SCOPED_TRACE(static_cast<int>(f.type));
    EXPECT_TRUE(section_decodes_to(f.bytes, f.type, whole));
    for (size_t at : {size_t{0}, size_t{(1 << 20) + 3}, whole.size() - 1}) {
      Bytes changed = whole;
      changed[at] ^= 1;
      EXPECT_FALSE(section_decodes_to(f.bytes, f.type, changed)) << at;
    }
    EXPECT_FALSE(section_decodes_to(f.bytes, f.type, ByteSpan(whole).first(whole.size() - 1)));
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(section_decodes_to(f.bytes, f.type, longer));
    EXPECT_FALSE(section_decodes_to(ByteSpan(f.bytes).first(f.bytes.size() - 3), f.type, whole));
    if (f.type != CompressionType::None) {
      Bytes damaged = f.bytes;
      damaged[damaged.size() / 2] ^= 0x5A;
      EXPECT_FALSE(section_decodes_to(damaged, f.type, whole));
    }
  }
  EXPECT_FALSE(section_decodes_to(forms[1].bytes, static_cast<CompressionType>(99), whole));
}

TEST(Compression, WhenSectionsAreStoredAsTheyAre) {
  const Bytes in = compressible(4096);
  EXPECT_FALSE(compress_section(CompressionOptions{}, 0, in));  // disabled by default
  EXPECT_FALSE(compress_section(options(CompressionType::None), 0, in));
  EXPECT_FALSE(compress_section(options(static_cast<CompressionType>(9)), 0, in));
  EXPECT_FALSE(compress_section(options(CompressionType::Zstd), 27, in));
  EXPECT_FALSE(compress_section(options(CompressionType::Zstd), 28, in));
  EXPECT_FALSE(compress_section(options(CompressionType::Zstd), 3, compressible(63)));
  EXPECT_TRUE(compress_section(options(CompressionType::Zstd), 3, compressible(64)));
  for (CompressionType t : kCodecs) EXPECT_FALSE(compress_section(options(t), 1, random_bytes(5000)));
}

TEST(Compression, ZlibLevelsAreClamped) {
  const Bytes in = compressible(20000);
  for (CompressionType t : {CompressionType::Gzip, CompressionType::Deflate}) {
    // Level 0 only stores, which never gets shorter.
    EXPECT_FALSE(compress_section(options(t, -5), 0, in));
    auto high = compress_section(options(t, 42), 0, in);
    ASSERT_TRUE(high);
    EXPECT_EQ(high->bytes, compress_bytes(t, 9, in).value());
  }
  for (int32_t level : {-5, 42}) EXPECT_TRUE(compress_section(options(CompressionType::Zstd, level), 0, in));
}

TEST(Compression, DamagedStreamsFailOrDecodeWithinTheDeclaredSize) {
  const Bytes in = compressible(10000);
  for (CompressionType t : kCodecs) {
    const Bytes good = compress_bytes(t, 6, in).value();
    SCOPED_TRACE(static_cast<int>(t));
    // Truncated, and emptied.
    auto cut = decompress_section(ByteSpan(good).first(good.size() / 2), t, 10000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), DbError::Kind::Compression);
    EXPECT_FALSE(decompress_section({}, t, 10000));
    // More output than declared.
    auto big = decompress_section(good, t, 9999);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Compression error: decompressed data exceeds the declared size of 9999 bytes");
    // A flipped byte: an error, or for raw deflate possibly other bytes.
    for (size_t at : {good.size() / 2, good.size() - 2}) {
      Bytes bad = good;
      bad[at] ^= 0x5A;
      auto r = decompress_section(bad, t, 10000);
      if (t == CompressionType::Deflate) {
        if (!r) {
          EXPECT_EQ(r.error().message(), "Compression error: corrupt deflate stream");
        }
      } else {
        EXPECT_FALSE(r && *r == in);
      }
    }
  }
  Bytes gz = compress_bytes(CompressionType::Gzip, 6, in).value();
  gz[gz.size() - 6] ^= 1;  // inside the trailer's CRC-32
  EXPECT_FALSE(decompress_section(gz, CompressionType::Gzip, 10000));
  EXPECT_EQ(decompress_section(in, CompressionType::None, 10000).value(), in);
}

TEST(Compression, ATinyStreamCannotClaimAHugeSize) {
  // A gigabyte of zeros compresses to about a megabyte; declaring 4 GiB must
  // neither reserve it up front nor decode past what the stream holds.
  const Bytes zeros(1 << 20, 0);
  const Bytes z = compress_bytes(CompressionType::Zstd, 1, zeros).value();
  auto r = decompress_section(z, CompressionType::Zstd, UINT32_MAX);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), zeros.size());
}

}  // namespace
}  // namespace morvid
