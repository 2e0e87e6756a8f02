/*
 * Checks the write-ahead log's frame format and the payload codecs for each record type. Frames
 * are built three ways: by append_wal_frame, by begin_wal_frame and finish_wal_frame around a
 * payload appender, or in place by writing a payload after the header and sealing it with
 * seal_wal_frame_at. The tests require the last two ways to give identical bytes. parse_wal_record
 * and scan_wal_frames read frames back and must reject truncation, bit flips, unknown types and
 * oversized length words, and a scan must end at the first bad frame. The payload tests round-trip
 * every record type through its append and decode pair, and expect damaged or short payloads to
 * decode as absent.
 */
#include "core/wal/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/wal/payload.h"
#include "util/checksum.h"

namespace morvid {
namespace {

// Turns pairs of hex digits into bytes. The i + 1 < size bound drops a trailing odd digit, and a
// pair whose first character is not hex makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Calls .value(), so an encoding that yields nothing ends the test with an exception rather than
// handing back an empty frame.
Bytes frame(WalRecordType type, uint64_t txid, const Bytes& payload) {
  return encode_wal_record(WalRecord{type, txid, payload}).value();
}

// Begin and Commit carry no payload, so each is a bare 24-byte frame with no padding. The
// CreateNode payload is an 8-byte node id, a 4-byte key length and 5 key bytes, so n = 17, the
// length word is 24 + 17 = 41, and 7 zero bytes pad it to 48.
TEST(WalRecord, ExactFramesOfBeginCreateNodeCommit) {
  Bytes log;
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::Begin, 1, {}));
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::CreateNode, 1, encode_create_node_payload(1, "alice")));
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::Commit, 1, {}));
  // Independently computed: length, type, flags, reserved, txid, payload
  // length, payload, CRC-32 of bytes 4..20+n, zero padding.
  EXPECT_EQ(log, hex("18000000010000000100000000000000" "00000000ab9676d9"  // Begin, txid 1
                     "290000000a000000010000000000000011000000"          // CreateNode, n = 17
                     "01000000000000000500000061" "6c696365"            // node 1, key "alice"
                     "b217d8e0" "00000000000000"                        // CRC, padding to 48
                     "18000000020000000100000000000000" "000000005922bef0"));  // Commit
}

// For payload size n the length word must be 24 + n, and the stored size is that rounded up to a
// multiple of 8. For example, n = 7 gives 31 and 32 with one pad byte, and n = 9 gives 33 and 40
// with seven; next_offset must point just past the padding.
TEST(WalRecord, FrameSizesAndLengthWord) {
  struct Case {
    size_t payload;
    uint32_t length;
    size_t stored;
  };
  for (Case c : {Case{0, 24, 24}, Case{1, 25, 32}, Case{7, 31, 32}, Case{8, 32, 32}, Case{9, 33, 40}}) {
    Bytes f = frame(WalRecordType::SetNodeProp, 9, Bytes(c.payload, 0x5A));
    EXPECT_EQ(f.size(), c.stored);
    EXPECT_EQ(frame_size(c.payload), c.stored);
    EXPECT_EQ(load_le<uint32_t>(f.data()), c.length);
    // The payload length sits at offset 16, after the length word, type, flags, reserved bytes and
    // txid.
    EXPECT_EQ(load_le<uint32_t>(f.data() + 16), c.payload);
    // Every byte from the length word's value up to the stored size is padding and must be zero.
    for (size_t i = c.length; i < f.size(); ++i) EXPECT_EQ(f[i], 0) << "padding";
    auto r = parse_wal_record(f, 0);
    ASSERT_TRUE(r);
    // 51 is the type byte expected for SetNodeProp.
    EXPECT_EQ(r->record_type, 51);
    EXPECT_EQ(r->txid, 9u);
    EXPECT_EQ(r->payload, Bytes(c.payload, 0x5A));
    EXPECT_EQ(r->next_offset, c.stored);
  }
}

TEST(WalRecord, FramesLaidOutInPlaceMatchAppendedOnes) {
  // Values of every encoded size modulo 8, so that each padding occurs.
  const std::vector<PropertyValue> values = {
      PropertyValue::null(),          PropertyValue::boolean(true),         PropertyValue::integer(-5),
      PropertyValue::floating(2.5),   PropertyValue::string(""),            PropertyValue::string("abc"),
      PropertyValue::string("abcd"),  PropertyValue::string("abcdefg"),     PropertyValue::vector({1.0f, 2.0f}),
      PropertyValue::vector({})};
  Bytes appended;
  uint64_t room = 0;
  // Each SetNodeProp payload is 12 bytes of node id and property key plus the encoded value.
  // Summing the padded frame sizes therefore gives exactly the room needed for all the frames back
  // to back.
  for (const PropertyValue& v : values) room += frame_size(12 + prop_value_encoded_size(v));
  Bytes in_place(room);
  uint8_t* at = in_place.data();
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t start = begin_wal_frame(appended, WalRecordType::SetNodeProp, 77);
    append_set_node_prop_payload(appended, 1000 + i, static_cast<uint32_t>(i), values[i]);
    ASSERT_TRUE(finish_wal_frame(appended, start));
    const uint64_t n = 12 + prop_value_encoded_size(values[i]);
    // The payload goes straight after the header into a span of exactly n bytes. Sealing must then
    // produce the same header and checksum as the appending path, and at advances by the padded
    // size to the next frame's start.
    write_set_node_prop_payload(std::span<uint8_t>(at + kWalFrameHeaderSize, n), 1000 + i, static_cast<uint32_t>(i),
                                values[i]);
    ASSERT_TRUE(seal_wal_frame_at(at, WalRecordType::SetNodeProp, 77, n));
    at += frame_size(n);
  }
  // Both paths must agree byte for byte, header, checksum and padding included.
  EXPECT_EQ(in_place, appended);
  // Sealing must refuse a payload length one above kMaxWalPayload.
  EXPECT_FALSE(seal_wal_frame_at(in_place.data(), WalRecordType::SetNodeProp, 77, kMaxWalPayload + 1));
}

TEST(WalRecord, FlagsAndReservedAreReportedNotTested) {
  Bytes f = frame(WalRecordType::Commit, 3, {});
  // Byte 5 is flags and byte 6 a reserved byte. Recomputing the CRC over bytes 4..19 into offset
  // 20 keeps the frame valid, so the parser must report the flags and must accept a nonzero
  // reserved byte.
  f[5] = 0x80;
  f[6] = 0x11;
  store_le<uint32_t>(f.data() + 20, crc32(f.data() + 4, 16));
  auto r = parse_wal_record(f, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, 0x80);
}

TEST(WalRecord, UnknownTypesWithAGoodChecksumAreRefused) {
  for (uint8_t t : {0, 4, 13, 25, 33, 41, 56, 65, 255}) {
    Bytes f = frame(WalRecordType::Commit, 3, {});
    // The type byte is overwritten and the checksum recomputed, so these frames can be refused
    // only by the type check.
    f[4] = t;
    store_le<uint32_t>(f.data() + 20, crc32(f.data() + 4, 16));
    EXPECT_FALSE(parse_wal_record(f, 0)) << int(t);
  }
  // 62, 63 and 64 must be known, even though 65 is refused.
  for (uint8_t t : {62, 63, 64}) EXPECT_TRUE(is_known_wal_record_type(t));
}

TEST(WalRecord, EveryTruncationAndEveryBitFlipIsCaught) {
  Bytes f = frame(WalRecordType::SetEdgeProp, 77, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The frame is 24 + 11 = 35 bytes long and is stored in 40.
  const size_t length = load_le<uint32_t>(f.data());
  for (size_t n = 0; n < f.size(); ++n) {
    // Every prefix shorter than the stored size must fail, including 35 to 39 bytes, which hold
    // the whole checked frame but not its padding.
    EXPECT_FALSE(parse_wal_record(ByteSpan(f.data(), n), 0)) << "truncated to " << n;
  }
  // Every bit of the first 35 bytes is flipped in turn, the length word included, even though the
  // CRC only starts at byte 4.
  for (size_t byte = 0; byte < length; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = f;
      bad[byte] ^= static_cast<uint8_t>(1u << bit);
      EXPECT_FALSE(parse_wal_record(bad, 0)) << "byte " << byte << " bit " << bit;
    }
  }
  // The padding is outside the checksum and never read.
  Bytes padded = f;
  padded.back() = 0xFF;
  EXPECT_TRUE(parse_wal_record(padded, 0));
}

TEST(WalRecord, HugeLengthWordsReadAsAbsentWithoutAllocating) {
  Bytes f(32, 0);
  // The payload length at offset 16 is set to the length word minus 24, so the two fields agree
  // and the frame cannot be refused for a mismatch between them.
  store_le<uint32_t>(f.data(), 0xFFFFFFFFu);
  store_le<uint32_t>(f.data() + 16, 0xFFFFFFFFu - 24);
  EXPECT_FALSE(parse_wal_record(f, 0));
  // Offset 30 leaves fewer bytes than a header needs. UINT64_MAX - 2 would wrap if added to any
  // size, so that offset must also read as absent.
  EXPECT_FALSE(parse_wal_record(f, 30));
  EXPECT_FALSE(parse_wal_record(f, UINT64_MAX - 2));
  Bytes zero(64, 0);
  EXPECT_FALSE(parse_wal_record(zero, 0));  // the zero-filled rest of a log area
}

TEST(WalRecord, ScanStopsAtTheFirstBadFrame) {
  Bytes log;
  for (uint64_t tx = 1; tx <= 3; ++tx) ASSERT_TRUE(append_wal_frame(log, WalRecordType::Begin, tx, {}));
  // Each empty Begin frame is 24 bytes, so the second frame starts at 24 and the third at 48.
  const size_t second = 24;
  auto frames = scan_wal_frames(log, 0, log.size());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].txid, 3u);
  EXPECT_EQ(frames[1].offset, second);

  Bytes damaged = log;
  damaged[second + 9] ^= 1;  // the txid of the second record
  frames = scan_wal_frames(damaged, 0, damaged.size());
  // The damaged second frame ends the scan, so the intact third frame after it is not returned
  // either.
  ASSERT_EQ(frames.size(), 1u);

  // A frame that would run past the end of the scanned range ends the scan.
  EXPECT_EQ(scan_wal_frames(log, 0, log.size() - 1).size(), 2u);
  // The 40 appended zero bytes read as a zero length word, which stops the scan after the three
  // real frames.
  log.resize(log.size() + 40, 0);
  EXPECT_EQ(scan_wal_frames(log, 0, log.size()).size(), 3u);  // zero length word
}

// ---- payloads: a round trip of every record type ----

TEST(WalPayload, EveryRecordTypeRoundTrips) {
  // An all-ones first field exercises the full 64-bit width. The AddEdge size check shows that an
  // edge key encodes in 20 bytes.
  const EdgeKey e{0xFFFFFFFFFFFFFFFFull, 7, 42};
  // A non-ASCII string puts multibyte UTF-8 into a value.
  const PropertyValue text = PropertyValue::string("grün");
  std::vector<PropEntry> props = {{3, PropertyValue::integer(-5)}, {4, PropertyValue::vector({1.0f, 2.0f})},
                                  {5, PropertyValue::null()}};

  // Each case pairs an encoder that appends a payload with a check on the payload bytes that are
  // parsed back.
  struct Case {
    WalRecordType type;
    std::function<void(Bytes&)> encode;
    std::function<bool(ByteSpan)> check;
  };
  const std::vector<Case> cases = {
      {WalRecordType::Begin, [](Bytes&) {}, [](ByteSpan p) { return p.empty(); }},
      {WalRecordType::CreateNode, [](Bytes& b) { append_create_node_payload(b, 5, "k"); },
       [](ByteSpan p) { return decode_create_node_payload(p) == NewNode{5, "k"}; }},
      {WalRecordType::CreateNode, [](Bytes& b) { append_create_node_payload(b, 6, std::nullopt); },
       [](ByteSpan p) { return decode_create_node_payload(p) == NewNode{6, std::nullopt} && p.size() == 12; }},
      {WalRecordType::DeleteNode, [](Bytes& b) { append_node_payload(b, 9); },
       [](ByteSpan p) { return decode_node_payload(p) == 9u && p.size() == 8; }},
      {WalRecordType::CreateNodesBatch,
       [](Bytes& b) {
         // A keyless node in the middle checks that the entries after it still decode in place.
         std::vector<NewNode> n = {{1, "a"}, {2, std::nullopt}, {3, "ccc"}};
         append_create_nodes_batch_payload(b, n);
       },
       [](ByteSpan p) {
         return decode_create_nodes_batch_payload(p) == std::vector<NewNode>{{1, "a"}, {2, std::nullopt}, {3, "ccc"}};
       }},
      {WalRecordType::AddEdge, [&](Bytes& b) { append_edge_payload(b, e); },
       [&](ByteSpan p) { return decode_edge_payload(p) == e && p.size() == 20; }},
      {WalRecordType::AddEdgeProps, [&](Bytes& b) { append_edge_props_payload(b, e, props); },
       [&](ByteSpan p) { return decode_edge_props_payload(p) == EdgeWithProps{e, props}; }},
      {WalRecordType::AddEdgesBatch,
       [&](Bytes& b) {
         std::vector<EdgeKey> v = {e, {1, 2, 3}};
         // 44 bytes is a 4-byte count plus two 20-byte edges.
         append_add_edges_batch_payload(b, v);
       },
       [&](ByteSpan p) { return decode_add_edges_batch_payload(p) == std::vector<EdgeKey>{e, {1, 2, 3}} && p.size() == 44; }},
      {WalRecordType::AddEdgesPropsBatch,
       [&](Bytes& b) {
         // The second entry has no properties, which checks an empty property list inside a batch.
         std::vector<EdgeWithProps> v = {{e, props}, {{1, 2, 3}, {}}};
         append_add_edges_props_batch_payload(b, v);
       },
       [&](ByteSpan p) {
         return decode_add_edges_props_batch_payload(p) == std::vector<EdgeWithProps>{{e, props}, {{1, 2, 3}, {}}};
       }},
      {WalRecordType::DefineEtype, [](Bytes& b) { append_define_name_payload(b, 12, "KNOWS"); },
       [](ByteSpan p) {
         auto d = decode_define_name_payload(p);
         // 13 bytes is a 4-byte id, a 4-byte name length and five name bytes.
         return d && d->id == 12 && d->name == "KNOWS" && p.size() == 13;
       }},
      {WalRecordType::AddNodeLabel, [](Bytes& b) { append_node_label_payload(b, 8, 2); },
       [](ByteSpan p) {
         auto d = decode_node_label_payload(p);
         return d && d->node == 8 && d->label == 2 && p.size() == 12;
       }},
      {WalRecordType::SetNodeProp, [&](Bytes& b) { append_set_node_prop_payload(b, 8, 4, text); },
       [&](ByteSpan p) {
         auto d = decode_set_node_prop_payload(p);
         return d && d->node == 8 && d->propkey == 4 && d->value == text;
       }},
      {WalRecordType::DelNodeProp, [](Bytes& b) { append_node_key_payload(b, 8, 4); },
       [](ByteSpan p) {
         auto d = decode_node_key_payload(p);
         return d && d->node == 8 && d->propkey == 4 && p.size() == 12;
       }},
      {WalRecordType::SetEdgeProp, [&](Bytes& b) { append_set_edge_prop_payload(b, e, 4, PropertyValue::floating(2.5)); },
       [&](ByteSpan p) {
         auto d = decode_set_edge_prop_payload(p);
         return d && d->edge == e && d->propkey == 4 && d->value == PropertyValue::floating(2.5);
       }},
      {WalRecordType::DelEdgeProp, [&](Bytes& b) { append_edge_key_payload(b, e, 4); },
       [&](ByteSpan p) {
         auto d = decode_edge_key_payload(p);
         // 24 bytes is the 20-byte edge plus a 4-byte property key.
         return d && d->edge == e && d->propkey == 4 && p.size() == 24;
       }},
      {WalRecordType::SetNodeVector,
       [](Bytes& b) {
         const float v[] = {0.25f, -1.0f};
         append_set_node_vector_payload(b, 3, 9, v);
       },
       [](ByteSpan p) {
         auto d = decode_set_node_vector_payload(p);
         // 24 bytes is node id 8, property key 4, a 4-byte count and two 4-byte floats.
         return d && d->node == 3 && d->propkey == 9 && d->values == std::vector<float>{0.25f, -1.0f} && p.size() == 24;
       }},
  };
  for (const Case& c : cases) {
    Bytes log;
    // Each payload is framed with txid 1234 and read back through parse_wal_frame, so type, txid
    // and payload bytes are all compared after a full encode and parse.
    size_t start = begin_wal_frame(log, c.type, 1234);
    c.encode(log);
    ASSERT_TRUE(finish_wal_frame(log, start));
    auto r = parse_wal_frame(log, 0);
    ASSERT_TRUE(r) << int(c.type);
    EXPECT_EQ(r->record_type, static_cast<uint8_t>(c.type));
    EXPECT_EQ(r->txid, 1234u);
    EXPECT_TRUE(c.check(r->payload)) << int(c.type);
  }
}

TEST(WalPayload, DamagedPayloadsDecodeAsAbsent) {
  // CreateNode: a key that runs past the payload leaves the node without a key...
  Bytes create = encode_create_node_payload(4, "hello");
  // Keeping 12 + 3 bytes leaves the length word claiming 5 key bytes with only 3 present. With 11
  // bytes even the fixed 12-byte part is missing.
  create.resize(12 + 3);
  EXPECT_EQ(decode_create_node_payload(create), (NewNode{4, std::nullopt}));
  EXPECT_FALSE(decode_create_node_payload(ByteSpan(create.data(), 11)));
  // ...but the same defect in one batch entry makes the whole batch absent.
  Bytes batch;
  std::vector<NewNode> nodes = {{1, "ok"}, {2, "hello"}};
  append_create_nodes_batch_payload(batch, nodes);
  // Cutting two bytes shortens only the second entry's key.
  batch.resize(batch.size() - 2);
  EXPECT_FALSE(decode_create_nodes_batch_payload(batch));

  // Counts far beyond the bytes present: absent, and no allocation of the count.
  Bytes huge(24, 0);
  // Each later store keeps the earlier ones and moves the huge value to the next layout's count
  // field. That field is at offset 20 for edge props, after the 20-byte edge, at 12 for the vector
  // count, and at 4 for the name length.
  store_le<uint32_t>(huge.data(), 0xFFFFFFFFu);
  EXPECT_FALSE(decode_create_nodes_batch_payload(huge));
  EXPECT_FALSE(decode_add_edges_batch_payload(huge));
  EXPECT_FALSE(decode_add_edges_props_batch_payload(huge));
  store_le<uint32_t>(huge.data() + 20, 0xFFFFFFFFu);
  EXPECT_FALSE(decode_edge_props_payload(huge));
  store_le<uint32_t>(huge.data() + 12, 0xFFFFFFFFu);
  EXPECT_FALSE(decode_set_node_vector_payload(huge));
  store_le<uint32_t>(huge.data() + 4, 0xFFFFFFFFu);
  EXPECT_FALSE(decode_define_name_payload(huge));

  // A value with an unknown tag makes a set record absent.
  Bytes set_prop;
  append_set_node_prop_payload(set_prop, 1, 2, PropertyValue::integer(3));
  // Offset 12 is the value's tag, after the 8-byte node id and the 4-byte key, and 6 must be
  // treated as unknown.
  set_prop[12] = 6;
  EXPECT_FALSE(decode_set_node_prop_payload(set_prop));
  Bytes edge_props;
  std::vector<PropEntry> props = {{1, PropertyValue::integer(3)}};
  append_edge_props_payload(edge_props, {1, 2, 3}, props);
  // Offset 28 is the first property's tag, after the 20-byte edge, the 4-byte count and the 4-byte
  // key.
  edge_props[28] = 9;
  EXPECT_FALSE(decode_edge_props_payload(edge_props));

  // Fixed layouts below their minimum size.
  EXPECT_FALSE(decode_node_payload(Bytes(7, 0)));
  EXPECT_FALSE(decode_edge_payload(Bytes(19, 0)));
  EXPECT_FALSE(decode_node_label_payload(Bytes(11, 0)));
  EXPECT_FALSE(decode_node_key_payload(Bytes(11, 0)));
  // A set record needs at least one value byte past its fixed ids, so 12 and 24 bytes are too
  // short.
  EXPECT_FALSE(decode_set_node_prop_payload(Bytes(12, 0) /* no value */));
  EXPECT_FALSE(decode_edge_key_payload(Bytes(23, 0)));
  EXPECT_FALSE(decode_set_edge_prop_payload(Bytes(24, 0)));

  // Names must be UTF-8.
  Bytes name = encode_define_name_payload(1, "ab");
  // Offset 8 is the first name byte, after the id and the length, and 0xFF never occurs in valid
  // UTF-8.
  name[8] = 0xFF;
  EXPECT_FALSE(decode_define_name_payload(name));
}

}  // namespace
}  // namespace morvid
