// The one decoder of log records against the list of record types: every
// type of the list reaches its own handler member, a payload that does not
// decode reaches malformed(), and no code outside the list gets through.
#include "core/wal/record_visitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "core/wal/define_name.h"
#include "core/wal/payload.h"
#include "util/checksum.h"

namespace morvid {
namespace {

// Notes which member each visit reached, as the record type it stands for.
class Recorder : public WalRecordHandler {
 public:
  // Each handler member appends the record type it stands for, so one visit of a well-formed frame
  // should leave exactly one entry here.
  std::vector<WalRecordType> reached;
  // Kept apart from reached so a test can tell a payload that failed to decode from one that
  // reached its own member.
  std::vector<WalRecordType> malformed_types;

  Status begin(uint64_t) override { return note(WalRecordType::Begin); }
  Status commit(uint64_t) override { return note(WalRecordType::Commit); }
  Status rollback(uint64_t) override { return note(WalRecordType::Rollback); }
  Status create_node(NewNode&) override { return note(WalRecordType::CreateNode); }
  Status delete_node(uint64_t) override { return note(WalRecordType::DeleteNode); }
  Status create_nodes_batch(std::vector<NewNode>&) override { return note(WalRecordType::CreateNodesBatch); }
  Status add_edge(const EdgeKey&) override { return note(WalRecordType::AddEdge); }
  Status delete_edge(const EdgeKey&) override { return note(WalRecordType::DeleteEdge); }
  Status add_edge_props(EdgeWithProps&) override { return note(WalRecordType::AddEdgeProps); }
  Status add_edges_batch(std::vector<EdgeKey>&) override { return note(WalRecordType::AddEdgesBatch); }
  Status add_edges_props_batch(std::vector<EdgeWithProps>&) override {
    return note(WalRecordType::AddEdgesPropsBatch);
  }
  // DefineLabel, DefineEtype and DefinePropkey all arrive here; define_record_type maps the kind
  // back, so each of the three notes its own type rather than a shared one.
  Status define_name(NameKind kind, DefinedName&) override { return note(define_record_type(kind)); }
  Status add_node_label(const NodeLabelPayload&) override { return note(WalRecordType::AddNodeLabel); }
  Status remove_node_label(const NodeLabelPayload&) override { return note(WalRecordType::RemoveNodeLabel); }
  Status set_node_prop(NodePropPayload&) override { return note(WalRecordType::SetNodeProp); }
  Status del_node_prop(const NodePropKey&) override { return note(WalRecordType::DelNodeProp); }
  Status set_edge_prop(EdgePropPayload&) override { return note(WalRecordType::SetEdgeProp); }
  Status del_edge_prop(const EdgePropKey&) override { return note(WalRecordType::DelEdgeProp); }
  Status set_edge_props(EdgeWithProps&) override { return note(WalRecordType::SetEdgeProps); }
  Status set_node_vector(NodeVectorPayload&) override { return note(WalRecordType::SetNodeVector); }
  Status del_node_vector(const NodePropKey&) override { return note(WalRecordType::DelNodeVector); }
  Status replica_position(const ReplicaPosition&) override { return note(WalRecordType::ReplicaPosition); }
  // The reserved codes share one member that receives the type itself, so Reserved63 and
  // Reserved64 are still told apart in reached.
  Status reserved(WalRecordType type) override { return note(type); }
  Status malformed(WalRecordType type) override {
    malformed_types.push_back(type);
    return {};
  }

 private:
  // Returns a default Status, as malformed() does, so the visitor's result comes from the decoding
  // alone and never from the handler.
  Status note(WalRecordType type) {
    reached.push_back(type);
    return {};
  }
};

// A well-formed payload of each type that carries one.
std::map<WalRecordType, Bytes> sample_payloads() {
  using T = WalRecordType;
  // One edge reused by every edge-carrying sample, so all edge payloads describe the same key.
  const EdgeKey edge{1, 2, 3};
  const std::vector<PropEntry> props = {{4, PropertyValue::integer(5)}};
  // out[T] default-constructs an empty Bytes on first use, so each append_* call writes into a
  // fresh buffer of its own type.
  std::map<T, Bytes> out;
  append_create_node_payload(out[T::CreateNode], 7, std::string("k"));
  append_node_payload(out[T::DeleteNode], 7);
  // The batch holds one node without a key and one with, so both encodings of the optional key are
  // decoded.
  const NewNode nodes[] = {{7, std::nullopt}, {8, std::string("k")}};
  append_create_nodes_batch_payload(out[T::CreateNodesBatch], nodes);
  append_edge_payload(out[T::AddEdge], edge);
  append_edge_payload(out[T::DeleteEdge], edge);
  append_edge_props_payload(out[T::AddEdgeProps], edge, props);
  append_add_edges_batch_payload(out[T::AddEdgesBatch], std::span(&edge, 1));
  const EdgeWithProps with_props[] = {{edge, props}};
  append_add_edges_props_batch_payload(out[T::AddEdgesPropsBatch], with_props);
  append_define_name_payload(out[T::DefineLabel], 1, "Person");
  append_node_label_payload(out[T::AddNodeLabel], 7, 1);
  append_node_label_payload(out[T::RemoveNodeLabel], 7, 1);
  append_define_name_payload(out[T::DefineEtype], 2, "KNOWS");
  append_define_name_payload(out[T::DefinePropkey], 4, "age");
  append_set_node_prop_payload(out[T::SetNodeProp], 7, 4, PropertyValue::integer(5));
  append_node_key_payload(out[T::DelNodeProp], 7, 4);
  append_set_edge_prop_payload(out[T::SetEdgeProp], edge, 4, PropertyValue::integer(5));
  append_edge_key_payload(out[T::DelEdgeProp], edge, 4);
  append_edge_props_payload(out[T::SetEdgeProps], edge, props);
  const float values[] = {1.0f, 2.0f};
  append_set_node_vector_payload(out[T::SetNodeVector], 7, 4, values);
  append_node_key_payload(out[T::DelNodeVector], 7, 4);
  append_replica_position_payload(out[T::ReplicaPosition], ReplicaPosition{2, 9});
  return out;
}

// The types whose payload is not read: the control records and the reserved ones.
bool payload_unread(WalRecordType t) {
  using T = WalRecordType;
  // Exactly five types have no sample; the final count check in the first test depends on this
  // set.
  return t == T::Begin || t == T::Commit || t == T::Rollback || t == T::Reserved63 || t == T::Reserved64;
}

// Parses the frame at offset 0 and visits it; failures are recorded as expectations, not returned,
// so the caller still gets a Recorder, with empty lists if parsing failed.
Recorder visit_frame(const Bytes& frame) {
  Recorder r;
  const auto view = parse_wal_frame(frame, 0);
  EXPECT_TRUE(view);
  if (view) {
    EXPECT_TRUE(visit_wal_record(*view, r));
  }
  return r;
}

TEST(WalRecordVisitor, EveryTypeOfTheListReachesItsOwnMember) {
  const std::map<WalRecordType, Bytes> samples = sample_payloads();
  for (WalRecordType t : kWalRecordTypes) {
    const uint8_t code = static_cast<uint8_t>(t);
    SCOPED_TRACE(wal_record_type_name(code));
    EXPECT_TRUE(is_known_wal_record_type(code));
    const auto sample = samples.find(t);
    ASSERT_TRUE(payload_unread(t) || sample != samples.end()) << "no sample payload for this type";
    Bytes frame;
    // Only a type with unread payload can lack a sample past the assertion above, and it gets an
    // empty payload.
    ASSERT_TRUE(append_wal_frame(frame, t, 5, sample == samples.end() ? Bytes{} : sample->second));
    Recorder whole = visit_frame(frame);
    EXPECT_EQ(whole.reached, std::vector<WalRecordType>{t});
    EXPECT_TRUE(whole.malformed_types.empty());

    // A payload too short for any layout goes to malformed(), never to the member.
    frame.clear();
    // A one-byte payload is shorter than any payload layout used in the samples.
    ASSERT_TRUE(append_wal_frame(frame, t, 5, Bytes{1}));
    Recorder cut = visit_frame(frame);
    // For control and reserved types the payload is ignored, so even the one-byte payload reaches
    // the member.
    if (payload_unread(t)) {
      EXPECT_EQ(cut.reached, std::vector<WalRecordType>{t});
    } else {
      EXPECT_TRUE(cut.reached.empty());
      EXPECT_EQ(cut.malformed_types, std::vector<WalRecordType>{t});
    }
  }
  // With the 21 samples built here plus the five unread types, the list must hold exactly 26
  // types.
  EXPECT_EQ(samples.size() + 5, std::size(kWalRecordTypes));  // no sample for a type the list lacks
}

TEST(WalRecordVisitor, NoCodeOutsideTheListGetsThrough) {
  std::vector<uint8_t> listed;
  for (WalRecordType t : kWalRecordTypes) listed.push_back(static_cast<uint8_t>(t));
  // Every byte value is tried, so a code missing from the list or a stray accepted code both show
  // up.
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    const bool in_list = std::find(listed.begin(), listed.end(), code) != listed.end();
    EXPECT_EQ(is_known_wal_record_type(code), in_list) << c;
    if (in_list) continue;
    EXPECT_EQ(wal_record_type_name(code), "unknown");
    Bytes frame;
    ASSERT_TRUE(append_wal_frame(frame, WalRecordType::Commit, 5, {}));
    // Only the type byte at offset 4 is changed; the checksum over the 16 bytes from offset 4,
    // which include it, is recomputed and stored after the header, so the frame is intact and only
    // its type makes parsing fail.
    frame[4] = code;
    store_le<uint32_t>(frame.data() + kWalFrameHeaderSize, crc32(frame.data() + 4, 16));
    EXPECT_FALSE(parse_wal_frame(frame, 0)) << c;
    // Because the checksum holds, the helper reports the unlisted code itself.
    EXPECT_EQ(unknown_wal_record_type_at(frame, 0), code);
    // A view made by hand with such a code is refused by the decoder too.
    WalFrameView view;
    // Every other field keeps its default, so a refusal here comes from the type check alone.
    view.record_type = code;
    Recorder r;
    const Status st = visit_wal_record(view, r);
    ASSERT_FALSE(st);
    // The code appears in decimal, e.g. code 200 gives "Invalid WAL record type: 200".
    EXPECT_EQ(st.error().message(), "Invalid WAL record type: " + std::to_string(c));
    EXPECT_TRUE(r.reached.empty());
  }
  // A damaged frame is not reported as one of an unknown type.
  Bytes frame;
  ASSERT_TRUE(append_wal_frame(frame, WalRecordType::Commit, 5, {}));
  // The type byte changes but the checksum is not recomputed, so the frame fails its own check and
  // counts as damaged rather than of unknown type.
  frame[4] = 99;
  EXPECT_FALSE(unknown_wal_record_type_at(frame, 0));
}

}  // namespace
}  // namespace morvid
