#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/compression.h"
#include "core/header.h"
#include "core/pager.h"
#include "core/snapshot/node_id_check.h"
#include "snapshot_test_support.h"
#include "storage_test_support.h"

namespace morvid {
namespace {

Bytes three_nodes() {
  SnapshotInput in;
  for (uint64_t id : {2, 5, 9}) {
    SnapshotNodeInput n;
    n.id = id;
    in.nodes.push_back(std::move(n));
  }
  return write_snapshot(std::move(in)).value();
}

std::string parse_error(const Bytes& bytes, SnapshotParseOptions options = {}) {
  auto r = parse_bytes(bytes, options);
  EXPECT_FALSE(r);
  return r ? std::string("parsed") : r.error().message();
}

TEST(SnapshotReader, HeaderAndTableErrors) {
  const Bytes base = three_nodes();  // 1732 bytes, section 0 = 24 bytes at 832
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string message;
  };
  const auto header_u32 = [](size_t at, uint32_t v) { return [=](Bytes& b) { store_le<uint32_t>(b.data() + at, v); }; };
  const auto entry0 = [](SectionEntry e) {
    return [=](Bytes& b) { set_entry(b, 0, e); };  // the table is checked before the checksum
  };
  const Case cases[] = {
      {"short", [](Bytes& b) { b.resize(87); }, "Invalid snapshot: Snapshot too small: 87 bytes"},
      {"magic", header_u32(0, 0), "Invalid magic number: expected 0x31534447, got 0x00000000"},
      {"reader version", header_u32(8, 5), "Version mismatch: file requires version 5, we support 4"},
      {"table", [](Bytes& b) { b.resize(100); }, "Invalid snapshot: Snapshot too small for section table: 100 bytes"},
      {"metadata without length",
       [](Bytes& b) {
         set_entry(b, 25, SectionEntry{0, 0, 1, 0});
       },
       "Invalid snapshot: Section 25 has length 0 but non-zero metadata"},
      {"offset 0", entry0({0, 24, 0, 24}), "Invalid snapshot: Section 0 has data but offset is 0"},
      {"inside table", entry0({64, 24, 0, 24}), "Invalid snapshot: Section 0 offset 64 overlaps header/table"},
      {"unaligned", entry0({840, 24, 0, 24}), "Invalid snapshot: Section 0 offset 840 is not 64-byte aligned"},
      {"compressed size 0", entry0({832, 24, 1, 0}),
       "Invalid snapshot: Section 0 is compressed but uncompressed_size is 0"},
      {"raw size", entry0({832, 24, 0, 23}),
       "Invalid snapshot: Section 0 uncompressed_size 23 invalid for uncompressed data"},
      {"codec 4", entry0({832, 24, 4, 24}), "Invalid snapshot: Section 0 has invalid compression type 4"},
      {"overflow", entry0({UINT64_MAX - 63, 100, 0, 100}), "Invalid snapshot: Section 0 size overflow"},
      {"beyond", entry0({832, 5000, 0, 5000}), "Invalid snapshot: Section 0 exceeds snapshot size: 5832 > 1732"},
      {"overlap",
       [](Bytes& b) {
         set_entry(b, 1, SectionEntry{832, 40, 0, 40});
       },
       "Invalid snapshot: Section 1 overlaps previous section (832 < 856)"},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); },
       "Invalid snapshot: Snapshot truncated: expected 1732 bytes, found 1731"},
      {"string count",
       [](Bytes& b) {
         store_le<uint64_t>(b.data() + 80, UINT64_MAX);
         reseal(b);
       },
       "Invalid snapshot: Snapshot string table too large"},
  };
  for (const Case& c : cases) {
    Bytes b = base;
    c.change(b);
    EXPECT_EQ(parse_error(b), c.message) << c.name;
  }
}

TEST(SnapshotReader, AcceptedOddities) {
  const Bytes base = three_nodes();
  {  // An empty entry with an offset is absent; an uncompressed size of 0 is allowed.
    Bytes b = base;
    set_entry(b, 3, SectionEntry{4096, 0, 0, 0});
    set_entry(b, 0, SectionEntry{832, 24, 0, 0});
    reseal(b);
    auto r = must_parse(b);
    EXPECT_FALSE(r->section_data(3));
    EXPECT_EQ(r->node_id(2), 9u);
  }
  {  // A newer writer's version with a reader version we know.
    Bytes b = base;
    store_le<uint32_t>(b.data() + 4, 7);
    reseal(b);
    EXPECT_EQ(must_parse(b)->section_count(), 29u);
  }
  {  // Version 2: a 25-entry table; later sections are absent whatever the bytes say.
    Bytes b = base;
    store_le<uint32_t>(b.data() + 4, 2);
    set_entry(b, 26, SectionEntry{1, 2, 3, 4});
    reseal(b);
    auto r = must_parse(b);
    EXPECT_EQ(r->section_count(), 25u);
    for (uint32_t id : {25u, 26u, 28u, 29u, 1000u}) EXPECT_FALSE(r->section_data(id)) << id;
  }
  {  // Bytes after the trailer are ignored; the flags byte is masked to seven bits.
    Bytes b = base;
    b[12] |= 0x80;
    b[13] = 0xFF;
    reseal(b);
    b.resize(b.size() + 100, 0xAB);
    auto r = must_parse(b);
    EXPECT_EQ(r->flags(), 0x15u);
    EXPECT_EQ(r->length(), 1732u);
  }
}

// A snapshot large enough to be checked in stretches on several threads:
// the joined checksum is the one stored, whatever the piece size, and a byte
// changed in any stretch (the last one included) fails the check with the
// checksum of the whole.
TEST(SnapshotReader, LargeSnapshotIsCheckedInStretches) {
  SnapshotInput in = sample_input();
  std::mt19937_64 rng(5);
  for (uint64_t i = 0; i < 6; ++i) {
    std::string text(7 << 20, '\0');  // random bytes: stored as they are, not compressed
    for (char& c : text) c = static_cast<char>(rng());
    SnapshotNodeInput n;
    n.id = 100 + i;
    n.props = {{7, PropertyValue::string(std::move(text))}};
    in.nodes.push_back(std::move(n));
  }
  const Bytes base = write_snapshot(std::move(in)).value();
  ASSERT_GT(base.size(), 40u << 20);
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>{}, std::optional<uint64_t>{(1 << 20) + 7}}) {
    EXPECT_TRUE(parse_bytes(base, SnapshotParseOptions{chunk, false, {}}));
  }
  const uint64_t trailer = base.size() - 4;
  const uint32_t stored = load_le<uint32_t>(base.data() + trailer);
  for (const uint64_t at : {uint64_t{1} << 20, trailer / 3, trailer / 2 + 1, trailer - (1 << 20)}) {
    Bytes flipped = base;
    flipped[at] ^= 1;
    EXPECT_EQ(parse_error(flipped), DbError::crc_mismatch(stored, crc32(flipped.data(), trailer)).message() +
                                        " in the snapshot checksum (trailer at snapshot byte " +
                                        std::to_string(trailer) + ")")
        << at;
  }
}

TEST(SnapshotReader, ChecksumPass) {
  const Bytes base = three_nodes();
  for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{4096}}) {
    EXPECT_TRUE(parse_bytes(base, SnapshotParseOptions{chunk, false, {}})) << chunk;
  }
  Bytes flipped = base;
  flipped[900] ^= 1;  // inside section 1
  const uint32_t stored = load_le<uint32_t>(base.data() + 1728);
  const uint32_t computed = crc32(flipped.data(), 1728);
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>{}, std::optional<uint64_t>{7}}) {
    EXPECT_EQ(parse_error(flipped, SnapshotParseOptions{chunk, false, {}}),
              DbError::crc_mismatch(stored, computed).message() +
                  " in the snapshot checksum (trailer at snapshot byte 1728)");
  }
  auto salvaged = parse_bytes(flipped, SnapshotParseOptions{{}, true, {}});
  ASSERT_TRUE(salvaged);
  EXPECT_EQ((*salvaged)->node_count(), 3u);
}

TEST(SnapshotReader, StartAndSizeMustLieInsideTheFile) {
  const Bytes base = three_nodes();
  auto owner = std::make_shared<Bytes>(base);
  auto beyond = parse_snapshot_bytes(*owner, owner, base.size() + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "Invalid snapshot: Snapshot start 1733 lies beyond the end of the file (1732 bytes)");
  auto at_end = parse_snapshot_bytes(*owner, owner, base.size());
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().message(), "Invalid snapshot: Snapshot too small: 0 bytes");
  // A page run shorter than the snapshot it claims to hold.
  auto short_run = parse_bytes(base, SnapshotParseOptions{{}, false, 1024});
  ASSERT_FALSE(short_run);
  EXPECT_EQ(short_run.error().message(), "Invalid snapshot: Section 5 exceeds snapshot size: 1040 > 1024");
}

TEST(SnapshotReader, CompressedSectionThatFailsToDecompressReadsAsAbsent) {
  SnapshotInput in = sample_input();
  in.compression = CompressionOptions{true, CompressionType::Gzip, 64, 6};
  Bytes b = write_snapshot(std::move(in)).value();
  const SectionEntry keys = entry_of(b, 16);  // 68 zero-ish bytes: compressed
  ASSERT_EQ(keys.compression, 2u);
  b[keys.offset + keys.length / 2] ^= 0xFF;
  reseal(b);
  auto r = must_parse(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->section_data(16));
  EXPECT_FALSE(r->section_data(16));  // tried again, never cached
  EXPECT_TRUE(r->nodes_with_key("alpha").next() == std::nullopt);
  EXPECT_EQ(r->node_id(0), 2u);
}

TEST(SnapshotReader, ConcurrentFirstReadsOfACompressedSectionAgree) {
  SnapshotInput in = sample_input();
  in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 1};
  auto r = must_parse(write_snapshot(std::move(in)).value());
  ASSERT_TRUE(r);
  std::vector<std::thread> threads;
  std::vector<const uint8_t*> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      auto s = r->section_data(16);
      seen[t] = s ? s->data() : nullptr;
      EXPECT_EQ(r->nodes_with_key("alpha").next(), 2u);
    });
  }
  for (auto& t : threads) t.join();
  for (const uint8_t* p : seen) EXPECT_EQ(p, seen[0]);  // one installed copy
  ASSERT_NE(seen[0], nullptr);
  auto held = r->section_data(16).value();
  r.reset();
  EXPECT_EQ(held.size(), 68u);  // the owner keeps a decompressed copy alive
}

// A read-through hold decompresses the sections its thread reads for itself:
// the reader keeps none of them, other threads and section_data get the
// reader's own copies, a released section is decompressed again on its next
// read, and every copy reads like the reader's.
TEST(SnapshotReader, AReadThroughHoldKeepsItsCopiesApart) {
  SnapshotInput in = sample_input();
  in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 1};
  auto r = must_parse(write_snapshot(std::move(in)).value());
  ASSERT_TRUE(r);
  auto plain = must_parse(write_snapshot(sample_input()).value());
  ASSERT_TRUE(plain);
  const auto same_bytes = [&](uint32_t id, ByteSpan got) {
    const ByteSpan want = plain->section_view(id).value_or(ByteSpan());
    return std::equal(got.begin(), got.end(), want.begin(), want.end());
  };
  std::vector<uint32_t> compressed;
  for (uint32_t id = 0; id < r->section_count(); ++id) {
    if (r->section_entry(id).compression != 0) compressed.push_back(id);
  }
  ASSERT_GE(compressed.size(), 3u);
  const uint32_t kept = compressed[0], dropped = compressed[1], shared = compressed[2];
  {
    SectionReadThrough hold(r.get());
    SectionReadThrough inner(r.get());  // a second hold on this thread holds nothing
    uint64_t total = 0;
    for (const uint32_t id : compressed) {
      const ByteSpan view = r->section_view(id).value();
      EXPECT_TRUE(same_bytes(id, view)) << id;
      total += view.size();
    }
    EXPECT_EQ(hold.held_bytes(), total);
    EXPECT_EQ(inner.held_bytes(), 0u);
    // Another thread, and section_data here, get the reader's own copy.
    const uint8_t* elsewhere = nullptr;
    std::thread([&] { elsewhere = r->section_view(shared).value().data(); }).join();
    const SectionBytes data = r->section_data(shared).value();
    EXPECT_FALSE(data.mapped());
    EXPECT_EQ(data.data(), elsewhere);
    EXPECT_EQ(r->section_view(shared).value().data(), elsewhere);  // kept by the reader now: read from there
    EXPECT_TRUE(same_bytes(shared, data.bytes));

    const uint32_t keep[] = {kept};
    hold.release_all_but(keep);
    EXPECT_EQ(hold.held_bytes(), r->section_entry(kept).uncompressed_size);
    EXPECT_TRUE(same_bytes(dropped, r->section_view(dropped).value()));  // read again
    EXPECT_EQ(hold.held_bytes(),
              r->section_entry(kept).uncompressed_size + r->section_entry(dropped).uncompressed_size);
    // The accessors read through the hold as well.
    EXPECT_EQ(r->nodes_with_key("alpha").next(), 2u);
    EXPECT_EQ(r->node_key(r->phys_of_node(2).value()), "alpha");
  }
  // Without the hold, this thread reads the reader's copies, made once.
  for (const uint32_t id : compressed) {
    const ByteSpan view = r->section_view(id).value();
    EXPECT_EQ(view.data(), r->section_data(id).value().data()) << id;
    EXPECT_TRUE(same_bytes(id, view)) << id;
  }
}

// Sections decompressed ahead on threads are kept where a read on the
// calling thread would keep them (by its hold, else by the reader), read
// like the reader's, and are not decompressed again by the read; absent,
// stored and repeated ids are passed over, and so is a section the reader
// keeps already, which a read takes from there, hold or not.
TEST(SnapshotReader, SectionsDecompressedAheadAreKeptWhereAReadWouldKeepThem) {
  // Enough rows that most sections compress.
  SnapshotInput in = sample_input();
  for (uint64_t id = 100; id < 400; ++id) {
    SnapshotNodeInput n;
    n.id = id;
    n.key = "key" + std::to_string(id);
    n.labels = {1, 3};
    n.props = {{7, PropertyValue::string("text")}, {2, PropertyValue::integer(5)}};
    in.nodes.push_back(std::move(n));
    in.edges.push_back(SnapshotEdgeInput{{{3, PropertyValue::integer(1)}}, id, id + 1 < 400 ? id + 1 : 100, 2});
  }
  auto plain = must_parse(write_snapshot(SnapshotInput(in)).value());
  ASSERT_TRUE(plain);
  in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 1};
  std::vector<uint32_t> ids = {kSectionCount + 3, section::kVectorStoreData};  // beyond the table; absent
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    auto r = must_parse(write_snapshot(SnapshotInput(in)).value());
    ASSERT_TRUE(r);
    std::vector<uint32_t> compressed;
    uint64_t total = 0;
    for (uint32_t id = 0; id < r->section_count(); ++id) {
      ids.push_back(id);
      if (r->section_entry(id).compression == 0) continue;
      compressed.push_back(id);
      total += r->section_entry(id).uncompressed_size;
    }
    ASSERT_GT(compressed.size(), SnapshotReader::kAheadThreads + 1);  // more than the threads take at once
    ids.push_back(compressed[0]);
    const uint32_t kept_already = compressed.back();
    ASSERT_TRUE(r->section_data(kept_already));
    total -= r->section_entry(kept_already).uncompressed_size;
    std::optional<SectionReadThrough> hold;
    if (held) hold.emplace(r.get());
    r->decompress_ahead(ids);
    if (held) {
      EXPECT_EQ(hold->held_bytes(), total);
    }
    for (const uint32_t id : compressed) {
      const ByteSpan view = r->section_view(id).value();
      const ByteSpan want = plain->section_view(id).value_or(ByteSpan());
      EXPECT_TRUE(std::equal(view.begin(), view.end(), want.begin(), want.end())) << id;
      // The reader's own copy is the view only where no hold took it.
      EXPECT_EQ(view.data() == r->section_data(id).value().data(), !held || id == kept_already) << id;
    }
    if (held) {
      EXPECT_EQ(hold->held_bytes(), total);  // nothing decompressed twice
    }
  }
}

// Sections of many frames are decompressed ahead frame by frame on several
// threads, giving the bytes a read of the whole section gives; a section
// with a damaged frame is not kept, and its read reports it absent.
TEST(SnapshotReader, SectionsOfManyFramesDecompressedAheadReadAsWhole) {
  SnapshotInput in;
  for (uint64_t id = 1; id <= 300000; ++id) {
    SnapshotNodeInput n;
    n.id = id * 3;
    n.props = {{1, PropertyValue::integer(static_cast<int64_t>(id * id))}};
    in.nodes.push_back(std::move(n));
  }
  auto plain = must_parse(write_snapshot(SnapshotInput(in)).value());
  ASSERT_TRUE(plain);
  in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 1};
  const Bytes good = write_snapshot(SnapshotInput(in)).value();
  const std::vector<uint32_t> ids = {section::kNodeIds, section::kNodeIdMap, section::kNodePropValues,
                                     section::kNodePropKeys, section::kNodePropOffsets};
  const SectionEntry damaged_entry = entry_of(good, section::kNodePropValues);
  struct Case {
    const char* name;
    bool held;
    bool damaged;  // the second frame of the property values
  };
  const std::vector<Case> cases = {
      {"held", true, false}, {"kept by the reader", false, false}, {"damaged, held", true, true},
      {"damaged, kept by the reader", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::make_shared<Bytes>(good);
    if (c.damaged) {
      const auto frames = zstd_frames(ByteSpan(*bytes).subspan(damaged_entry.offset, damaged_entry.length),
                                      damaged_entry.uncompressed_size);
      ASSERT_TRUE(frames);
      ASSERT_GT(frames->size(), 2u);
      const uint64_t second = (*frames)[1].stored.data() - bytes->data();
      std::fill(bytes->begin() + second + 12, bytes->begin() + second + (*frames)[1].stored.size(), uint8_t{0xFF});
    }
    SnapshotParseOptions options;
    options.skip_crc = c.damaged;
    auto r = parse_snapshot_bytes(ByteSpan(*bytes), bytes, 0, options);
    ASSERT_TRUE(r) << r.error().message();
    uint64_t framed = 0;
    for (const uint32_t id : ids) {
      const SectionEntry e = (*r)->section_entry(id);
      ASSERT_EQ(e.compression, static_cast<uint32_t>(CompressionType::Zstd)) << id;
      const auto frames = zstd_frames((*r)->stored_bytes(id).value(), e.uncompressed_size);
      if (frames && frames->size() > 1) ++framed;
    }
    EXPECT_GE(framed, c.damaged ? 2u : 3u);
    std::optional<SectionReadThrough> hold;
    if (c.held) hold.emplace(r->get());
    (*r)->decompress_ahead(ids);
    uint64_t total = 0;
    for (const uint32_t id : ids) {
      if (!c.damaged || id != section::kNodePropValues) total += (*r)->section_entry(id).uncompressed_size;
    }
    if (c.held) {
      EXPECT_EQ(hold->held_bytes(), total);
    }
    for (const uint32_t id : ids) {
      const auto view = (*r)->section_view(id);
      if (c.damaged && id == section::kNodePropValues) {
        EXPECT_FALSE(view);
        continue;
      }
      ASSERT_TRUE(view) << id;
      const ByteSpan want = plain->section_view(id).value_or(ByteSpan());
      EXPECT_TRUE(std::equal(view->begin(), view->end(), want.begin(), want.end())) << id;
    }
    if (c.held) {
      EXPECT_EQ(hold->held_bytes(), total);  // nothing decompressed twice
    }
  }
}

TEST(SnapshotReader, CrcChunkSetting) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"4096", 4096},   {"+7", 7},       {"0", {}},  {"", {}}, {"+", {}}, {"-5", {}}, {" 5", {}}, {"5x", {}},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}}};
  for (auto [text, want] : cases) EXPECT_EQ(parse_crc_chunk_bytes(text), want) << text;
}

class SnapshotFileTest : public TempDirTest {};

TEST_F(SnapshotFileTest, WrittenAtAnyStartPageAndReadThroughTheHeader) {
  const Bytes snapshot = write_snapshot(sample_input()).value();
  Pager pager = Pager::open(File::open(path("db"), OpenMode::CreateNew).value(), 4096).value();
  DbHeader h = new_header(4096, 8192);  // log pages 1 and 2
  ASSERT_TRUE(pager.write_page(0, serialize_header(h).value()));
  ASSERT_TRUE(pager.allocate_pages(2));
  h.snapshot_start_page = 7;  // not right after the log: any start page works
  h.snapshot_page_count = (snapshot.size() + 4095) / 4096;
  ASSERT_TRUE(pager.write_snapshot_pages(7, snapshot));

  auto mapping = map_file(pager.file());
  ASSERT_TRUE(mapping);
  auto range = snapshot_file_range(h, (*mapping)->size());
  ASSERT_TRUE(range);
  auto r = parse_snapshot(*mapping, range->offset, SnapshotParseOptions{{}, false, range->length});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->start(), 7u * 4096);
  EXPECT_EQ((*r)->node_key(0), "alpha");
  EXPECT_EQ((*r)->section_entry(0).offset, 7u * 4096 + 832);  // absolute within the file

  File empty = File::open(path("empty"), OpenMode::CreateNew).value();
  auto none = map_file(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "IO error: cannot mmap an empty file");
}

}  // namespace
}  // namespace morvid

namespace morvid {

// A header count beyond the section it describes, under a valid checksum, is
// refused before anything loops over it or reserves for it; salvage cuts it
// down to the section instead.
TEST(SnapshotReader, HeaderCountsMustFitTheirSections) {
  const Bytes good = *write_snapshot(sample_input());
  const auto parsed = must_parse(good);
  ASSERT_TRUE(parsed);
  struct Case {
    size_t offset;
    const char* what;
    uint64_t (SnapshotReader::*count)() const;
    uint64_t fitted;  // what the sections hold
  };
  const Case cases[] = {
      {32, "node count", &SnapshotReader::node_count, 3},
      {40, "edge count", &SnapshotReader::edge_count, parsed->edge_count()},
      {48, "max node id", &SnapshotReader::max_node_id, 9},
      {56, "label count", &SnapshotReader::label_count, parsed->label_count()},
      {64, "edge type count", &SnapshotReader::etype_count, parsed->etype_count()},
      {72, "property key count", &SnapshotReader::propkey_count, parsed->propkey_count()},
      {80, "string count", &SnapshotReader::string_count, parsed->string_count()},
  };
  for (const Case& c : cases) {
    for (const uint64_t bad : {uint64_t{1} << 63, c.fitted + 1, UINT64_MAX - 1}) {
      Bytes s = good;
      store_le<uint64_t>(s.data() + c.offset, bad);
      reseal(s);
      auto strict = parse_bytes(s);
      ASSERT_FALSE(strict) << c.what;
      EXPECT_EQ(strict.error().kind(), DbError::Kind::InvalidSnapshot);
      EXPECT_NE(strict.error().message().find(c.what), std::string::npos) << strict.error().message();
      SnapshotParseOptions salvage;
      salvage.skip_crc = true;
      salvage.clamp_counts = true;
      auto clamped = parse_bytes(s, salvage);
      ASSERT_TRUE(clamped) << clamped.error().message();
      EXPECT_EQ(((**clamped).*c.count)(), c.fitted) << c.what;
    }
  }
}

}  // namespace morvid

namespace morvid {
namespace {

// The id map holds one entry per id up to the max node id. One declared
// larger (stored, or compressed with an uncompressed size far beyond) is
// refused by a strict parse; a salvage parse never reads it, and finds the
// nodes by searching their ascending ids instead, without reserving what the
// map declares.
TEST(SnapshotReader, AnIdMapLargerThanItsMaxNodeIdAllowsIsNeverRead) {
  const Bytes good = *write_snapshot(sample_input());  // nodes 2, 5, 9
  const SectionEntry map = entry_of(good, section::kNodeIdMap);
  ASSERT_EQ(map.compression, 0u);
  struct Case {
    const char* what;
    uint64_t max_node_id;
    std::optional<SectionEntry> entry;
    const char* refusal;
  };
  const Case cases[] = {
      {"a max node id below the map's", 5, std::nullopt,
       "Snapshot node-id map holds 10 entries, more than the 6 its max node id 5 allows"},
      {"a map declaring 4 GiB", 9, SectionEntry{map.offset, map.length, 1, 0xFFFFFFFC},
       "Snapshot node-id map holds 1073741823 entries, more than the 10 its max node id 9 allows"},
      {"a map declaring 4 GiB, max node id 0", 0, SectionEntry{map.offset, map.length, 1, 0xFFFFFFFC},
       "Snapshot node-id map holds 1073741823 entries, more than the 1 its max node id 0 allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes s = good;
    store_le<uint64_t>(s.data() + 48, c.max_node_id);
    if (c.entry) set_entry(s, section::kNodeIdMap, *c.entry);
    reseal(s);
    auto strict = parse_bytes(s);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind(), DbError::Kind::InvalidSnapshot);
    EXPECT_EQ(strict.error().message(), "Invalid snapshot: " + std::string(c.refusal));
    SnapshotParseOptions salvage;
    salvage.skip_crc = true;
    salvage.clamp_counts = true;
    auto r = parse_bytes(s, salvage);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE((*r)->searches_node_ids());
    for (const uint64_t id : {2, 5, 9}) {
      const std::optional<uint32_t> expected =
          id <= c.max_node_id ? std::optional<uint32_t>(id == 2 ? 0 : id == 5 ? 1 : 2) : std::nullopt;
      EXPECT_EQ((*r)->phys_of_node(id), expected) << id;
    }
    EXPECT_FALSE((*r)->phys_of_node(3));
    // The nodes beyond the max node id are the only ones lost, and said so.
    EXPECT_EQ(node_ids_problem(**r).has_value(), c.max_node_id < 9);
  }
}

SnapshotInput five_nodes(std::optional<CompressionOptions> compression = std::nullopt) {
  SnapshotInput in;
  for (const uint64_t id : {1, 3, 4, 7, 8}) {
    SnapshotNodeInput n;
    n.id = id;
    in.nodes.push_back(std::move(n));
  }
  in.compression = compression;
  return in;
}

// Node ids and an id map that disagree: a strict parse asked to check them
// refuses the snapshot naming the first disagreement; without the check it
// parses, node_ids_problem names the same, and the slot of a lost node
// holds none.
TEST(SnapshotReader, NodeIdsAndAnIdMapThatDisagreeAreNamed) {
  const Bytes good = *write_snapshot(five_nodes());
  const uint64_t ids = entry_of(good, section::kNodeIds).offset;
  const uint64_t map = entry_of(good, section::kNodeIdMap).offset;
  ASSERT_EQ(entry_of(good, section::kNodeIds).compression, 0u);
  ASSERT_EQ(entry_of(good, section::kNodeIdMap).compression, 0u);
  const auto map_entry = [&](uint64_t id, int32_t slot) {
    return [=](Bytes& s) { store_le<int32_t>(s.data() + map + 4 * id, slot); };
  };
  const auto id_at = [&](uint64_t slot, uint64_t id) {
    return [=](Bytes& s) { store_le<uint64_t>(s.data() + ids + 8 * slot, id); };
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    const char* problem;
  };
  const Case cases[] = {
      {"an entry of -1", map_entry(4, -1), "Snapshot node-id map has no entry for id 4 (slot 2)"},
      {"an entry naming another slot", map_entry(4, 3),
       "Snapshot node-id map names slot 3 for id 4, which holds id 7"},
      {"an entry past the slots", map_entry(4, 5), "Snapshot node-id map names slot 5 for id 4, past its 5 slots"},
      {"an entry for an id without a node", map_entry(5, 2),
       "Snapshot node-id map names slot 2 for id 5, which holds id 4"},
      {"an id changed", id_at(2, 5), "Snapshot node-id map names slot 2 for id 4, which holds id 5"},
      {"an id repeated", id_at(2, 3), "Snapshot node ids are not ascending: slot 2 holds id 3 after id 3"},
      {"ids out of order",
       [&](Bytes& s) {
         id_at(1, 4)(s);
         id_at(2, 3)(s);
         map_entry(3, 2)(s);
         map_entry(4, 1)(s);
       },
       "Snapshot node ids are not ascending: slot 2 holds id 3 after id 4"},
      {"an id past the max node id", id_at(4, 9), "Snapshot node id 9 (slot 4) lies beyond the max node id 8"},
      {"a node count below the ids", [](Bytes& s) { store_le<uint64_t>(s.data() + 32, 4); },
       "Snapshot node ids hold 5 entries for its 4 nodes"},
  };
  SnapshotParseOptions verify;
  verify.verify_stored_node_ids = true;
  // Compressed ids are not checked at the parse, which would have to
  // decompress them; node_ids_problem still finds what is wrong.
  {
    Bytes compressed = *write_snapshot(five_nodes(CompressionOptions{true, CompressionType::Zstd, 40, 3}));
    ASSERT_NE(entry_of(compressed, section::kNodeIds).compression, 0u);
    const SectionEntry stored_map = entry_of(compressed, section::kNodeIdMap);
    ASSERT_EQ(stored_map.compression, 0u);
    store_le<int32_t>(compressed.data() + stored_map.offset + 4 * 4, -1);
    reseal(compressed);
    const auto parsed = parse_bytes(compressed, verify);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_FALSE((*parsed)->phys_of_node(4));
    EXPECT_FALSE((*parsed)->node_slots_sound());
    EXPECT_EQ(node_ids_problem(**parsed), "Snapshot node-id map has no entry for id 4 (slot 2)");
  }
  const auto sound = parse_bytes(good, verify);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_TRUE((*sound)->node_slots_sound());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes s = good;
    c.change(s);
    reseal(s);
    auto strict = parse_bytes(s, verify);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "Invalid snapshot: " + std::string(c.problem));
    const auto r = must_parse(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(node_ids_problem(*r), c.problem);
  }
}

// A map the readers search around (compressed, its ids too sparse for it
// to be held decoded) is decoded a piece at a time and compared with the
// ids: random damage to the ids and the map gets the verdict, in the same
// words, that the same map stored as it is gets, whatever its codec. A
// strict parse takes such a map as it stands.
TEST(SnapshotReader, ASearchedMapGetsTheVerdictOfTheSameMapStored) {
  SnapshotInput in;
  const std::vector<uint64_t> base = {1, 3, 4, 7, 300000, 300001, 700000};
  for (const uint64_t id : base) {
    SnapshotNodeInput n;
    n.id = id;
    in.nodes.push_back(std::move(n));
  }
  ASSERT_FALSE(dense_id_map_affordable(base.back(), base.size()));
  const Bytes stored = *write_snapshot(std::move(in));
  const SectionEntry ids = entry_of(stored, section::kNodeIds);
  const SectionEntry map = entry_of(stored, section::kNodeIdMap);
  ASSERT_EQ(ids.compression, 0u);
  ASSERT_EQ(map.compression, 0u);
  const uint64_t n = base.size();
  SnapshotParseOptions verify;
  verify.verify_stored_node_ids = true;
  std::mt19937_64 rng(103);
  const auto below = [&](uint64_t bound) { return rng() % bound; };
  const CompressionType codecs[] = {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate};
  size_t faults = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    Bytes s = stored;
    for (uint64_t changes = round == 0 ? 0 : 1 + below(3); changes > 0; --changes) {
      switch (below(3)) {
        case 0:
          store_le<uint64_t>(s.data() + ids.offset + 8 * below(n), below(base.back() + 3));
          break;
        case 1: {
          const uint64_t a = below(n), b = below(n);
          const uint64_t id_a = load_le<uint64_t>(s.data() + ids.offset + 8 * a);
          store_le<uint64_t>(s.data() + ids.offset + 8 * a, load_le<uint64_t>(s.data() + ids.offset + 8 * b));
          store_le<uint64_t>(s.data() + ids.offset + 8 * b, id_a);
          break;
        }
        default: {
          const uint64_t id = below(2) ? base[below(n)] : below(base.back() + 1);
          const int32_t slots[] = {-1, static_cast<int32_t>(below(n)), static_cast<int32_t>(n + below(3))};
          store_le<int32_t>(s.data() + map.offset + 4 * id, slots[below(3)]);
        }
      }
    }
    reseal(s);
    const auto whole = must_parse(s);
    ASSERT_TRUE(whole);
    ASSERT_FALSE(whole->searches_node_ids());
    // The same bytes with the map compressed in its place.
    const CompressionType codec = codecs[round % 3];
    const auto packed = compress_bytes(codec, 6, ByteSpan(s.data() + map.offset, map.length));
    ASSERT_TRUE(packed);
    ASSERT_LT(packed->size(), map.length);
    Bytes c = s;
    std::copy(packed->begin(), packed->end(), c.begin() + static_cast<ptrdiff_t>(map.offset));
    SectionEntry e = map;
    e.length = packed->size();
    e.compression = static_cast<uint32_t>(codec);
    set_entry(c, section::kNodeIdMap, e);
    reseal(c);
    const auto searched = must_parse(c);
    ASSERT_TRUE(searched);
    ASSERT_TRUE(searched->searches_node_ids());
    const std::optional<std::string> problem = node_ids_problem(*whole);
    EXPECT_EQ(node_ids_problem(*searched), problem);
    faults += problem.has_value();
    // A strict parse refuses only what the ids show alone.
    const std::optional<std::string> of_ids = node_ids_problem(*searched, SearchedMap::Skip);
    EXPECT_TRUE(!of_ids || of_ids == problem);
    EXPECT_EQ(parse_bytes(c, verify).has_value(), !of_ids);
  }
  EXPECT_GT(faults, 60u);
}

// A large snapshot's ids and map are checked in runs on several threads:
// of two faults the one a single pass from the start meets first is named,
// wherever the runs split.
TEST(SnapshotReader, TheFirstDisagreementIsNamedWhereverTheRunsSplit) {
  constexpr uint64_t kNodes = (uint64_t{1} << 20) + 5;
  SnapshotInput in;
  in.nodes.resize(kNodes);
  for (uint64_t p = 0; p < kNodes; ++p) in.nodes[p].id = p + 1;
  const Bytes good = *write_snapshot(std::move(in));
  const uint64_t ids = entry_of(good, section::kNodeIds).offset;
  const uint64_t map = entry_of(good, section::kNodeIdMap).offset;
  for (const uint64_t first : {uint64_t{3}, kNodes / 2 - 1, kNodes / 2, kNodes - 2}) {
    SCOPED_TRACE(first);
    Bytes s = good;
    store_le<int32_t>(s.data() + map + 4 * (first + 1), -1);  // id first + 1 lost
    store_le<int32_t>(s.data() + map + 4 * kNodes, -1);       // and the last id
    reseal(s);
    const auto r = must_parse(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(node_ids_problem(*r), "Snapshot node-id map has no entry for id " + std::to_string(first + 1) +
                                        " (slot " + std::to_string(first) + ")");
    Bytes t = good;
    store_le<uint64_t>(t.data() + ids + 8 * first, first);  // the id of the slot before
    store_le<uint64_t>(t.data() + ids + 8 * (kNodes - 1), kNodes + 3);  // past the max node id
    reseal(t);
    const auto u = must_parse(t);
    ASSERT_TRUE(u);
    EXPECT_EQ(node_ids_problem(*u), "Snapshot node ids are not ascending: slot " + std::to_string(first) +
                                        " holds id " + std::to_string(first) + " after id " + std::to_string(first));
  }
}

}  // namespace
}  // namespace morvid
