/*
 * Tests how a map of vector stores, keyed by prop key, becomes two snapshot sections and is read
 * back. encode_vector_store_sections writes an index section and a data section.
 * load_vector_store_sections checks each index entry against the data and yields lazy entries. The
 * deserialize and materialize calls then decode stores from those entries. The tests check round
 * trips, byte-identical re-encoding, the fixed byte layout, exact error messages for bad index
 * entries and damaged store bytes, every truncation, random bit flips, and the refusal of counts
 * beyond 32 bits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/vectors/store_codec.h"
#include "core/vectors/store_sections.h"

namespace morvid {
namespace {

// A store with several fragments, row groups, replacements and deletions.
VectorManifest busy_store(uint64_t dims, uint64_t seed) {
  VectorStoreConfig c = default_vector_store_config(dims);
  // Row groups of three and fragments of seven vectors make the 40 inserts span several fragments
  // and row groups.
  c.row_group_size = 3;
  c.fragment_target_size = 7;
  c.metric = DistanceMetric::Euclidean;
  VectorManifest s = VectorManifest::create(c);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_real_distribution<float> val(-5, 5);
  for (uint64_t i = 0; i < 40; ++i) {
    std::vector<float> v(dims);
    for (float& x : v) x = val(rng);
    v[0] = 9;  // never all zeros
    // Node ids drawn from 0..24 repeat across 40 inserts, so many inserts replace an earlier
    // vector of the same node.
    EXPECT_TRUE(s.insert(rng() % 25, v));
    // Every sixth insert also deletes a random node id, which may have no vector.
    if (i % 6 == 5) s.delete_node(rng() % 25);
  }
  return s;
}

Bytes blob_of(const VectorManifest& s) {
  Bytes out;
  EXPECT_TRUE(serialize_vector_store(s, out));
  return out;
}

// Decodes a whole blob as the one entry for prop key 1, which is why the expected messages below
// name prop key 1.
std::string decode_error(const Bytes& blob) {
  auto r = deserialize_vector_store(ByteSpan(blob), 1, VectorStoreEntry{0, blob.size()});
  return r ? std::string("ok") : r.error().message();
}

TEST(VectorSections, RoundTripKeepsEveryStore) {
  VectorStoreMap stores;
  stores.emplace(9, busy_store(3, 1));
  stores.emplace(2, busy_store(8, 2));
  stores.emplace(5, VectorManifest::create(default_vector_store_config(4)));
  // The three stores differ in dimensions and key 5 is empty, so the sections must carry each
  // store's own configuration and an empty store.
  auto sections = encode_vector_store_sections(stores);
  ASSERT_TRUE(sections);
  auto lazy = load_vector_store_sections(ByteSpan(sections->index), ByteSpan(sections->data));
  ASSERT_TRUE(lazy);
  ASSERT_EQ(lazy->size(), 3u);
  auto all = deserialize_all_vector_stores(ByteSpan(sections->data), *lazy);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, stores);
  // Equal stores give equal bytes, whatever the order of their hash maps.
  auto again = encode_vector_store_sections(*all);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, sections->index);
  EXPECT_EQ(again->data, sections->data);

  // A decoded store keeps working: a deleted node stays deleted, inserts go on.
  VectorManifest& s = all->at(9);
  for (const auto& [node, vector] : stores.at(9).node_to_vector) {
    EXPECT_EQ(*s.vector_of_node(node)->begin(), *stores.at(9).vector_of_node(node)->begin());
  }
  // The first insert of node 1000 takes next_vector_id, and replacing it takes the next id, so the
  // expected value shows that next_vector_id survived decoding.
  ASSERT_TRUE(s.insert(1000, std::vector<float>{1, 2, 3}));
  EXPECT_EQ(*s.insert(1000, std::vector<float>{1, 2, 3}), stores.at(9).next_vector_id + 1);

  // An empty map encodes to two empty sections, not to a header with a zero count.
  auto none = encode_vector_store_sections({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->index.empty());
  EXPECT_TRUE(none->data.empty());
}

TEST(VectorSections, Layout) {
  VectorStoreMap stores;
  stores.emplace(7, VectorManifest::create(default_vector_store_config(4)));
  VectorManifest three = VectorManifest::create(default_vector_store_config(4));
  for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(three.insert(n, std::vector<float>{1, 0, 0, 0}));
  stores.emplace(3, three);
  auto sections = encode_vector_store_sections(stores);
  ASSERT_TRUE(sections);
  const Bytes& index = sections->index;
  // A 4-byte count plus two entries of 20 bytes each: a u32 prop key, a u64 offset and a u64
  // length, as index_of below writes them.
  ASSERT_EQ(index.size(), 4u + 40u);
  EXPECT_EQ(load_le<uint32_t>(&index[0]), 2u);
  // Entries are ordered by prop key, so key 3 comes first at offset 0 even though key 7 was
  // emplaced first.
  EXPECT_EQ(load_le<uint32_t>(&index[4]), 3u);
  EXPECT_EQ(load_le<uint64_t>(&index[8]), 0u);
  const uint64_t first_length = load_le<uint64_t>(&index[16]);
  EXPECT_EQ(load_le<uint32_t>(&index[24]), 7u);
  // Key 7's data starts right where key 3's data ends, with no gap between stores.
  EXPECT_EQ(load_le<uint64_t>(&index[28]), first_length);
  EXPECT_EQ(load_le<uint64_t>(&index[36]), 108u);  // the empty store
  EXPECT_EQ(sections->data.size(), first_length + 108u);

  const uint8_t* b = sections->data.data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "1CEV");
  EXPECT_EQ(load_le<uint32_t>(b + 4), 4u);
  EXPECT_EQ(load_le<uint32_t>(b + 12), 1024u);
  EXPECT_EQ(load_le<uint32_t>(b + 16), 100000u);
  EXPECT_EQ(b[20], 1);
  EXPECT_EQ(load_le<uint32_t>(b + 24), 1u);
  EXPECT_EQ(load_le<uint64_t>(b + 40), 3u);
  // The manifest header takes 68 bytes and the fragment header 32, so the first row group header
  // starts at 100. Its data length is 3 vectors x 4 floats x 4 bytes = 48.
  const uint8_t* rg = b + 68 + 32;
  EXPECT_EQ(load_le<uint32_t>(b + 68 + 8), 1u);  // one row group
  EXPECT_EQ(load_le<uint32_t>(rg + 4), 3u);      // count
  EXPECT_EQ(load_le<uint32_t>(rg + 8), 48u);     // data length

  // A deletion at local index 33 takes two bitmap words, bit 1 of the second.
  VectorManifest del = VectorManifest::create(default_vector_store_config(1));
  // With one dimension and the default row group size, all 34 vectors sit in fragment 0, row group
  // 0.
  for (uint64_t n = 0; n < 34; ++n) ASSERT_TRUE(del.insert(n, std::vector<float>{1}));
  del.delete_node(33);
  Bytes blob = blob_of(del);
  const uint8_t* frag = blob.data() + 68;
  // The bitmap length in bytes sits at fragment offset 20: 34 vectors need ceil(34/32) = 2 words =
  // 8 bytes.
  EXPECT_EQ(load_le<uint32_t>(frag + 20), 8u);
  // The bitmap follows the 32-byte fragment header, the 16-byte row group header and 34 x 4 bytes
  // of rows. Index 33 is word 33/32 = 1, bit 33 % 32 = 1, so that word reads 2.
  const uint8_t* words = frag + 32 + 16 + 34 * 4;
  EXPECT_EQ(load_le<uint32_t>(words), 0u);
  EXPECT_EQ(load_le<uint32_t>(words + 4), 2u);
}

TEST(VectorSections, IndexErrors) {
  // An empty Bytes stands for a missing section (a default SectionSpan), not for a present but
  // empty one.
  auto err = [](const Bytes& index, const Bytes& blob) {
    auto r = load_vector_store_sections(index.empty() ? SectionSpan{} : SectionSpan{ByteSpan(index)},
                                        blob.empty() ? SectionSpan{} : SectionSpan{ByteSpan(blob)});
    return r ? std::string("ok ") + std::to_string(r->size()) : r.error().message();
  };
  // The count is written separately from the entries, so a test can make the two disagree.
  auto index_of = [](std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> entries, uint32_t count) {
    ByteWriter w;
    w.u32(count);
    for (auto [k, o, l] : entries) { w.u32(k); w.u64(o); w.u64(l); }
    return w.take();
  };
  const Bytes blob(100, 0);
  EXPECT_EQ(err({}, blob), "ok 0");
  EXPECT_EQ(err(index_of({}, 0), blob), "ok 0");
  EXPECT_EQ(err(index_of({}, 0), {}), "Invalid snapshot: Vector store index present but vector store blob section is missing");
  EXPECT_EQ(err(Bytes{1, 0, 0}, blob), "Invalid snapshot: Vector store index section too small");
  Bytes thirty = index_of({{1, 0, 10}}, 2);
  thirty.resize(30);
  // A count of 2 needs 4 + 2 x 20 = 44 bytes, but the buffer was cut to 30.
  EXPECT_EQ(err(thirty, blob), "Invalid snapshot: Vector store index truncated: expected at least 44 bytes, found 30");
  // The ranges 0..60 and 60..100 end exactly at the blob size, which is accepted.
  EXPECT_EQ(err(index_of({{1, 0, 60}, {2, 60, 40}}, 2), blob), "ok 2");
  EXPECT_EQ(err(index_of({{1, 0, 60}, {2, 60, 41}}, 2), blob),
            "Invalid snapshot: Vector store entry 1 out of bounds: 60..101 exceeds blob size 100");
  // offset + len wraps past 2^64, so overflow is reported before any bounds check.
  EXPECT_EQ(err(index_of({{1, ~uint64_t{0}, 1}}, 1), blob),
            "Invalid snapshot: Vector store entry 0 overflow: offset=18446744073709551615, len=1");
  EXPECT_EQ(err(index_of({{7, 0, 1}, {7, 1, 1}}, 2), blob), "Invalid snapshot: Duplicate vector store entry for prop key 7");
  // 4 + 0xFFFFFFFF x 20 = 85899345904 is computed without wrapping, and the check fails before any
  // entry is read. The 24 found is the count plus the one entry written.
  EXPECT_EQ(err(index_of({{7, 0, 1}}, 0xFFFFFFFF), blob),
            "Invalid snapshot: Vector store index truncated: expected at least 85899345904 bytes, found 24");

  const Bytes b(10, 0);
  auto entry_err = [&](SectionSpan s, VectorStoreEntry e) { return deserialize_vector_store(s, 4, e).error().message(); };
  EXPECT_EQ(entry_err({}, {0, 1}), "Invalid snapshot: Vector store entry present but vector store blob section is missing");
  EXPECT_EQ(entry_err(ByteSpan(b), {5, ~uint64_t{0}}),
            "Invalid snapshot: Vector store entry overflow for prop key 4: offset=5, len=18446744073709551615");
  EXPECT_EQ(entry_err(ByteSpan(b), {5, 6}),
            "Invalid snapshot: Vector store entry for prop key 4 out of bounds: 5..11 exceeds blob size 10");
  // A zero-length entry passes the range checks and fails in the store decoder with 0 bytes
  // available.
  EXPECT_EQ(entry_err(ByteSpan(b), {5, 0}),
            "Invalid snapshot: Failed to deserialize vector store for prop key 4: Buffer underflow in manifest header: "
            "need 68 bytes at offset 0, but only 0 available");
}

TEST(VectorSections, StoreDecodeErrors) {
  const Bytes good = blob_of(busy_store(2, 3));
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    Bytes b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  const std::string prefix = "Invalid snapshot: Failed to deserialize vector store for prop key 1: ";
  // 67 bytes is one short of the 68-byte manifest header.
  EXPECT_EQ(decode_error(Bytes(good.begin(), good.begin() + 67)),
            prefix + "Buffer underflow in manifest header: need 68 bytes at offset 0, but only 67 available");
  EXPECT_EQ(decode_error(patched(0, {0, 0, 0, 0})), prefix + "Invalid magic: expected 0x56454331, got 0x00000000");
  EXPECT_EQ(decode_error(patched(8, {3})),
            prefix + "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)");
  EXPECT_EQ(decode_error(patched(12, {0, 0, 0, 0})), prefix + "Invalid row_group_size: 0");
  // The first row group's data length, and the first fragment's bitmap length.
  EXPECT_EQ(decode_error(patched(68 + 32 + 8, {7, 0, 0, 0})),
            prefix + "Invalid fragment 0 row group 0 data length: 7 bytes is not a multiple of 4");
  ASSERT_EQ(load_le<uint32_t>(&good[68 + 20]), 4u);
  EXPECT_EQ(decode_error(patched(68 + 20, {6, 0, 0, 0})),
            prefix + "Invalid fragment 0 deletion bitmap length: 6 bytes is not a multiple of 4");
  // Counts far beyond the bytes present fail once the bytes run out (here the
  // map bytes read as a further fragment or row group), without reserving for them.
  EXPECT_NE(decode_error(patched(24, {0xFF, 0xFF, 0xFF, 0xFF})).find(": Invalid fragment 6 "), std::string::npos);
  EXPECT_NE(decode_error(patched(68 + 8, {0xFF, 0xFF, 0xFF, 0xFF})).find(": Invalid fragment 0 row group 3 "),
            std::string::npos);
  const VectorManifest store = busy_store(2, 3);
  // The blob ends with two maps, each a u32 count followed by 16 bytes per pair: vector locations
  // last, node-to-vector pairs just before.
  const size_t locations_at = good.size() - 4 - 16 * store.vector_locations.size();
  const size_t pairs_at = locations_at - 4 - 16 * store.node_to_vector.size();
  // A count of 0xFFFFFFFF asks for 0xFFFFFFFF x 16 = 68719476720 bytes, computed without wrapping,
  // and fails at the first pair.
  EXPECT_EQ(decode_error(patched(pairs_at, {0xFF, 0xFF, 0xFF, 0xFF})),
            prefix + "Buffer underflow in node-to-vector mapping data: need 68719476720 bytes at offset " +
                std::to_string(pairs_at + 4) + ", but only " + std::to_string(good.size() - pairs_at - 4) + " available");
  EXPECT_EQ(decode_error(patched(locations_at, {0xFF, 0xFF, 0xFF, 0x7F})).substr(prefix.size(), 52),
            "Buffer underflow in vector-to-location mapping data:");

  // Fields read leniently.
  auto lenient = [&](size_t at2, std::vector<uint8_t> bytes) {
    Bytes b = patched(at2, bytes);
    auto s = decode_vector_store(ByteSpan(b));
    EXPECT_TRUE(s);
    return *s;
  };
  EXPECT_EQ(lenient(8, {0, 1}).config.metric, DistanceMetric::Cosine);  // 256: only the low byte counts
  EXPECT_EQ(lenient(68 + 4, {2}).fragments[0].state, FragmentState::Sealed);
  // A byte of 2 reads as false, so this flag is not set by every nonzero byte.
  EXPECT_FALSE(lenient(20, {2}).config.normalize_on_insert);
}

TEST(VectorSections, EveryTruncationFailsCleanly) {
  const Bytes good = blob_of(busy_store(3, 4));
  ASSERT_EQ(decode_error(good), "ok");
  // Every proper prefix, the empty one included, must fail as a buffer underflow.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = decode_vector_store(ByteSpan(good.data(), n));
    ASSERT_FALSE(r) << n;
    ASSERT_EQ(r.error().kind, VectorFormatError::Kind::BufferUnderflow) << n << ": " << r.error().message();
    // The reported offset plus the bytes available equals the prefix length, so each report points
    // inside the bytes given.
    ASSERT_EQ(r.error().offset + r.error().available, n);
  }
}

// Random damage to a valid store: decoding never crashes, and whatever decodes
// can be read, written and encoded again without going out of bounds.
TEST(VectorSections, DamagedBytesNeverCrash) {
  const Bytes good = blob_of(busy_store(2, 5));
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    // Each round makes one to four single-bit flips at random byte positions.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto s = decode_vector_store(ByteSpan(b));
    if (!s) continue;
    for (uint64_t node = 0; node < 30; ++node) (void)s->vector_of_node(node);
    for (const auto& [v, loc] : s->vector_locations) (void)s->vector_at(loc);
    (void)s->insert(3, std::vector<float>(s->config.dimensions < 64 ? s->config.dimensions : 0, 1.0f));
    // The insert above uses an empty vector when the damaged dimension reads 64 or more. This
    // delete and the re-encode must stay in bounds too, and their results are ignored.
    s->delete_node(4);
    Bytes again;
    (void)serialize_vector_store(*s, again);
  }
}

TEST(VectorSections, MaterializeOpenTime) {
  VectorStoreMap stores;
  stores.emplace(1, busy_store(2, 6));
  stores.emplace(2, busy_store(2, 7));
  auto sections = encode_vector_store_sections(stores);
  ASSERT_TRUE(sections);
  const SectionSpan blob{ByteSpan(sections->data)};
  LazyVectorStoreMap lazy = *load_vector_store_sections(ByteSpan(sections->index), blob);
  VectorStoreMap loaded;
  // A prop key with no lazy entry and no loaded store succeeds and loads nothing.
  ASSERT_TRUE(materialize_vector_store_entry(blob, loaded, lazy, 99));  // no store at all
  EXPECT_TRUE(loaded.empty());
  ASSERT_TRUE(materialize_vector_store_entry(blob, loaded, lazy, 1));
  EXPECT_EQ(loaded.at(1), stores.at(1));
  // A successful load moves the entry out of the lazy map and into the loaded one.
  EXPECT_FALSE(lazy.contains(1));
  ASSERT_TRUE(materialize_vector_store_entry(blob, loaded, lazy, 1));  // already loaded
  // A store that fails to decode reports the error and keeps its entry, so
  // the next try fails alike instead of finding no store at all.
  lazy[2].length = 10;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = materialize_vector_store_entry(blob, loaded, lazy, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DbError::Kind::InvalidSnapshot);
    EXPECT_TRUE(lazy.contains(2));
    EXPECT_FALSE(loaded.contains(2));
  }
}

TEST(VectorSections, RefusesValuesBeyond32Bits) {
  VectorStoreMap stores;
  VectorManifest s = VectorManifest::create(default_vector_store_config(2));
  // 2^32 cannot be written as a u32, so encoding refuses the whole map and names the prop key.
  s.total_vectors = uint64_t{1} << 32;
  stores.emplace(6, s);
  auto r = encode_vector_store_sections(stores);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Serialization error: vector store for prop key 6 cannot be saved: total_vectors 4294967296 exceeds 32 bits");
}

}  // namespace
}  // namespace morvid
