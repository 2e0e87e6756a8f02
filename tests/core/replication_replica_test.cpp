// The replica side of replication that needs no source log: Base64, the
// replica cursor file and its transitions, replaying commit payloads, and
// bringing a replica's graph to its source's by comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <sys/stat.h>

#include "core/edge_key.h"
#include "core/single_file/db_internal.h"
#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"
#include "core/view/graph_view.h"
#include "core/view/node_reads.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "replication/apply_payload.h"
#include "replication/graph_sync.h"
#include "replication/replica_cursor.h"
#include "single_file_test_support.h"
#include "util/base64.h"

namespace morvid {
namespace {

// ---- Base64 ----

TEST(Base64, EncodesStandardAlphabetWithPaddingWhateverThePieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : cases) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
    // Fed one byte at a time, the result is the same.
    std::string out;
    Base64Encoder enc(out);
    for (uint8_t b : bytes) enc.update(std::span(&b, 1));
    enc.finish();
    EXPECT_EQ(out, encoded);
  }
  std::mt19937 rng(7);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string whole = base64_encode(data);
  EXPECT_EQ(whole.size(), Base64Encoder::encoded_size(data.size()));
  std::string pieces;
  Base64Encoder enc(pieces);
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(rng() % 7, data.size() - at);
    enc.update(std::span(data).subspan(at, n));
    at += n;
  }
  enc.finish();
  EXPECT_EQ(pieces, whole);
}

// ---- the cursor file ----

class ReplicaCursorTest : public TempDirTest {};

TEST_F(ReplicaCursorTest, EncodesCompactlyInFieldOrderAndReadsBack) {
  ReplicaCursorState s;
  s.applied_epoch = 1;
  s.applied_log_index = 42;
  EXPECT_EQ(encode_replica_cursor(s),
            "{\"applied_epoch\":1,\"applied_log_index\":42,\"last_error\":null,\"needs_reseed\":false,"
            "\"transient_missing_attempts\":0,\"transient_missing_epoch\":0,\"transient_missing_log_index\":0}");
  s.last_error = "bad \"thing\"";
  s.needs_reseed = true;
  s.transient_missing_attempts = 4294967295u;
  s.transient_missing_epoch = UINT64_MAX;
  EXPECT_EQ(*decode_replica_cursor(encode_replica_cursor(s)), s);
}

TEST_F(ReplicaCursorTest, DecodeTakesDefaultsSkipsUnknownKeysAndRefusesTheRest) {
  EXPECT_EQ(*decode_replica_cursor("{}"), ReplicaCursorState{});
  EXPECT_EQ(decode_replica_cursor(" { \"applied_log_index\" : 7 , \"other\": [1, {}] } \n")->applied_log_index, 7u);
  for (const char* bad : {"{} x", "", "[", "{\"applied_epoch\":-1}", "{\"applied_epoch\":1.5}",
                          "{\"transient_missing_attempts\":4294967296}", "{\"needs_reseed\":1}",
                          "{\"last_error\":3}", "{\"applied_epoch\":1,\"applied_epoch\":2}", "null", "7",
                          // Another document: no key of a cursor among its keys.
                          "{\"version\":1,\"replicas\":{}}", "{\"manifest\":{\"epoch\":3},\"payload_crc32\":1}"}) {
    auto r = decode_replica_cursor(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), DbError::Kind::Serialization);
    EXPECT_EQ(r.error().message().rfind("Serialization error: decode replica cursor state failed: ", 0), 0u)
        << r.error().message();
  }
}

TEST_F(ReplicaCursorTest, OnlyAMissingFileReadsAsAbsent) {
  EXPECT_FALSE(read_replica_cursor_file(path("replica-cursor.json"))->has_value());
  // A directory where the file should be is an error, not a fresh cursor.
  std::filesystem::create_directories(path("dir-cursor.json"));
  auto r = read_replica_cursor_file(path("dir-cursor.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(r.error().text(), path("dir-cursor.json") + ": Is a directory");
  // A FIFO is refused before anything waits for a writer.
  ASSERT_EQ(::mkfifo(path("fifo-cursor.json").c_str(), 0600), 0);
  r = read_replica_cursor_file(path("fifo-cursor.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), path("fifo-cursor.json") + ": not a regular file");
  std::filesystem::remove(path("fifo-cursor.json"));
  ASSERT_TRUE(write_replica_cursor_file(path("replica-cursor.json"), ReplicaCursorState{3, 9}));
  EXPECT_EQ(read_replica_cursor_file(path("replica-cursor.json"))->value(), (ReplicaCursorState{3, 9}));
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(ReplicaCursorTest, TransitionsWriteBeforeTheyInstall) {
  const std::string file = path("replica-cursor.json");
  ReplicaCursor c(file, {});
  // A healthy cursor's clear writes nothing.
  ASSERT_TRUE(c.clear_error());
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(c.advance({1, 7}));
  EXPECT_EQ(read_replica_cursor_file(file)->value(), c.copy());
  auto back = c.advance({1, 5});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(),
            "Invalid replication state: attempted to move replica cursor backwards: 1:7 -> 1:5");
  EXPECT_FALSE(c.advance({0, 9}));
  ASSERT_TRUE(c.advance({1, 7}));  // the same position again is fine

  ASSERT_TRUE(c.record_error("boom", false));
  EXPECT_EQ(c.copy().last_error, "boom");
  ASSERT_TRUE(c.advance({1, 7}));  // advancing clears the error
  EXPECT_EQ(c.copy(), (ReplicaCursorState{1, 7}));

  // Missing frames count per position, up to the reseed. The message quotes
  // the replica's own position; the count is kept for the next index needed.
  for (uint32_t n = 1; n < kMissingFrameLimit; ++n) {
    DbError e = c.record_missing_frames({1, 7}, "missing log range 8..9");
    EXPECT_EQ(e.message(), "Invalid replication state: replica missing frames after 1:7 (missing log range 8..9); "
                           "transient retry " + std::to_string(n) + "/8");
    const ReplicaCursorState kept = read_replica_cursor_file(file)->value();
    EXPECT_EQ(kept.transient_missing_attempts, n);
    EXPECT_EQ((LogPosition{kept.transient_missing_epoch, kept.transient_missing_log_index}), (LogPosition{1, 8}));
  }
  DbError other = c.record_missing_frames({1, 8}, "x");
  EXPECT_NE(other.message().find("after 1:8 (x); transient retry 1/8"), std::string::npos);
  for (uint32_t n = 2; n < kMissingFrameLimit; ++n) c.record_missing_frames({1, 8}, "x");
  DbError last = c.record_missing_frames({1, 8}, "x");
  EXPECT_EQ(last.message(), "Invalid replication state: replica needs reseed: x");
  const ReplicaCursorState s = c.copy();
  EXPECT_TRUE(s.needs_reseed);
  EXPECT_EQ(s.transient_missing_attempts, 0u);
  EXPECT_EQ(s.applied_log_index, 7u);
  EXPECT_EQ(read_replica_cursor_file(file)->value(), s);

  // Keeping the count through a retry-exhausted record lets it accumulate.
  ReplicaCursor k(path("k.json"), {});
  EXPECT_NE(k.record_missing_frames({0, 0}, "d").message().find("after 0:0 (d)"), std::string::npos);
  ASSERT_TRUE(k.record_error("five attempts failed", false, /*keep_missing_count=*/true));
  EXPECT_EQ(k.copy().transient_missing_attempts, 1u);
  EXPECT_NE(k.record_missing_frames({0, 0}, "d").message().find("transient retry 2/8"), std::string::npos);
}

TEST_F(ReplicaCursorTest, ABatchIsNamedBeforeItsCommitAndSettledByTheData) {
  const std::string file = path("replica-cursor.json");
  ReplicaCursor c(file, ReplicaCursorState{1, 3});
  ASSERT_TRUE(c.begin_batch({{1, 9}, 42}));
  const ReplicaCursorState named = read_replica_cursor_file(file)->value();
  EXPECT_EQ(named.pending, (PendingBatch{{1, 9}, 42}));
  EXPECT_EQ(c.applied(), (LogPosition{1, 3}));  // not before the commit
  EXPECT_EQ(decode_replica_cursor(encode_replica_cursor(named)).value(), named);
  for (bool applied : {true, false}) {
    ReplicaCursor s(path(applied ? "held.json" : "lost.json"), named);
    ASSERT_TRUE(s.settle_batch(applied));
    EXPECT_EQ(s.applied(), applied ? (LogPosition{1, 9}) : (LogPosition{1, 3}));
    EXPECT_EQ(read_replica_cursor_file(s.path())->value(), s.copy());
    EXPECT_FALSE(s.copy().pending);
  }
  // Committed but the file cannot be replaced: the position moves in memory
  // and the file goes on naming the batch.
  ReplicaCursor g(path("gone/replica-cursor.json"), named);
  EXPECT_FALSE(g.finish_batch({1, 9}));
  EXPECT_EQ(g.applied(), (LogPosition{1, 9}));
  EXPECT_EQ(g.copy().pending, named.pending);
  ASSERT_TRUE(c.finish_batch({1, 9}));
  EXPECT_EQ(read_replica_cursor_file(file)->value(), (ReplicaCursorState{1, 9}));
}

TEST_F(ReplicaCursorTest, ANeededReseedOutlivesLaterFailures) {
  ReplicaCursor c(path("replica-cursor.json"), ReplicaCursorState{1, 3});
  for (uint32_t n = 0; n < kMissingFrameLimit; ++n) c.record_missing_frames({1, 3}, "d");
  ASSERT_TRUE(c.copy().needs_reseed);
  EXPECT_NE(c.record_missing_frames({1, 3}, "d").message().find("needs reseed"), std::string::npos);
  EXPECT_TRUE(c.copy().needs_reseed);
  ASSERT_TRUE(c.record_error("later", false));
  EXPECT_TRUE(c.copy().needs_reseed);
  ASSERT_TRUE(c.advance({1, 5}));
  EXPECT_FALSE(c.copy().needs_reseed);
}

TEST_F(ReplicaCursorTest, AMarkedBootstrapStaysUntilAPositionIsNamed) {
  // A bootstrap that fails leaves its mark: later failures and a cleared
  // error keep it; only a position the copy names takes it off.
  ReplicaCursor c(path("replica-cursor.json"), ReplicaCursorState{1, 3});
  ASSERT_TRUE(c.mark_bootstrap());
  EXPECT_TRUE(c.copy().bootstrap_unfinished && c.copy().needs_reseed);
  EXPECT_EQ(c.copy().last_error, "replica needs reseed: a snapshot bootstrap did not finish");
  ASSERT_TRUE(c.record_error("source primary did not quiesce", true));
  ASSERT_TRUE(c.clear_error());
  EXPECT_TRUE(c.copy().bootstrap_unfinished);
  ASSERT_TRUE(c.advance({1, 2}, /*may_go_back=*/true));
  EXPECT_EQ(c.copy(), (ReplicaCursorState{1, 2}));
}

TEST_F(ReplicaCursorTest, AFailedWriteChangesNothing) {
  // The cursor's directory is gone: every write fails and memory stays.
  ReplicaCursor c(path("gone/replica-cursor.json"), ReplicaCursorState{1, 3});
  EXPECT_FALSE(c.advance({1, 4}));
  EXPECT_FALSE(c.record_error("x", true));
  DbError e = c.record_missing_frames({1, 3}, "d");
  EXPECT_EQ(e.kind(), DbError::Kind::Io);
  EXPECT_EQ(c.copy(), (ReplicaCursorState{1, 3}));
}

// ---- graph dumps, for comparing two databases ----

std::string dump_value(const PropertyValue& v) {
  std::ostringstream out;
  out << static_cast<int>(v.tag()) << ":";
  if (auto* b = v.if_bool()) out << *b;
  if (auto* i = v.if_int()) out << *i;
  if (auto* f = v.if_float()) out << *f;
  if (auto* s = v.if_string()) out << *s;
  if (auto* vec = v.if_vector()) {
    for (float x : *vec) out << x << ",";
  }
  return out.str();
}

std::string dump_props(std::optional<PropList> props) {
  std::map<uint32_t, std::string> sorted;
  if (props) {
    for (auto& [k, v] : *props) sorted[k] = dump_value(v);
  }
  std::string out;
  for (auto& [k, v] : sorted) out += " " + std::to_string(k) + "=" + v;
  return out;
}

// Everything a reader sees: names, nodes with keys, labels, properties and
// vectors (keys 1..8), edges with properties.
std::string dump(SingleFileDB& db) {
  std::ostringstream out;
  for (NameKind kind : {NameKind::Label, NameKind::Etype, NameKind::Propkey}) {
    for (auto& [id, name] : db.name_entries(kind)) out << "name " << int(kind) << " " << id << " " << name << "\n";
  }
  std::vector<uint64_t> nodes;
  std::vector<EdgeTriple> edges;
  {
    ReadView v(db_state(db));
    nodes = list_nodes(v);
    for (uint64_t n : nodes) {
      out << "node " << n << " key=" << node_key(v, n).value_or("<none>") << " labels=";
      for (uint32_t l : node_labels(v, n).value_or(std::vector<uint32_t>{})) out << l << ",";
      out << dump_props(node_props(v, n)) << "\n";
    }
    edges = list_edges(v);
    std::sort(edges.begin(), edges.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    });
    for (const EdgeTriple& e : edges) {
      out << "edge " << e.src << " " << e.etype << " " << e.dst << dump_props(edge_props(v, e.src, e.etype, e.dst))
          << "\n";
    }
  }
  for (uint64_t n : nodes) {
    for (uint32_t k = 1; k <= 8; ++k) {
      if (auto vec = db.tx_get_node_vector(n, k)) {
        // Stores normalise what they are given, so a copy of a stored
        // vector may differ from it in the last bit.
        out << "vector " << n << " " << k << ":";
        for (float x : *vec) out << " " << std::lround(x * 10000.0f);
        out << "\n";
      }
    }
  }
  return out.str();
}

// ---- replaying commit payloads ----

// Builds an RPL1 payload from records.
class PayloadBuilder {
 public:
  PayloadBuilder& record(WalRecordType type, const Bytes& payload) {
    EXPECT_TRUE(append_wal_frame(records_, type, 77, payload));
    return *this;
  }
  Bytes build() const {
    Bytes out(16 + records_.size());
    store_le<uint32_t>(out.data(), kRpl1Magic);
    store_le<uint64_t>(out.data() + 4, 77);
    store_le<uint32_t>(out.data() + 12, static_cast<uint32_t>(records_.size()));
    std::copy(records_.begin(), records_.end(), out.begin() + 16);
    return out;
  }

 private:
  Bytes records_;
};

template <class F>
Bytes payload_of(F&& append) {
  Bytes p;
  append(p);
  return p;
}

class ApplyPayloadTest : public SingleFileTest {};

Bytes sample_commit() {
  PayloadBuilder b;
  b.record(WalRecordType::DefineLabel, encode_define_name_payload(3, "Person"));
  b.record(WalRecordType::DefinePropkey, encode_define_name_payload(5, "age"));
  b.record(WalRecordType::DefinePropkey, encode_define_name_payload(6, "emb"));
  b.record(WalRecordType::DefineEtype, encode_define_name_payload(2, "KNOWS"));
  b.record(WalRecordType::CreateNode, encode_create_node_payload(10, std::string("alice")));
  b.record(WalRecordType::CreateNodesBatch, payload_of([](Bytes& p) {
             const NewNode nodes[] = {{11, std::string("bob")}, {12, std::nullopt}};
             append_create_nodes_batch_payload(p, nodes);
           }));
  b.record(WalRecordType::AddNodeLabel, payload_of([](Bytes& p) { append_node_label_payload(p, 10, 3); }));
  b.record(WalRecordType::SetNodeProp,
           payload_of([](Bytes& p) { append_set_node_prop_payload(p, 10, 5, PropertyValue::integer(31)); }));
  b.record(WalRecordType::SetNodeProp,
           payload_of([](Bytes& p) { append_set_node_prop_payload(p, 11, 5, PropertyValue::floating(NAN)); }));
  b.record(WalRecordType::AddEdge, payload_of([](Bytes& p) { append_edge_payload(p, {10, 2, 11}); }));
  b.record(WalRecordType::AddEdgeProps, payload_of([](Bytes& p) {
             const PropEntry props[] = {{5, PropertyValue::string("since 2020")}};
             append_edge_props_payload(p, {11, 2, 12}, props);
           }));
  b.record(WalRecordType::AddEdgesBatch, payload_of([](Bytes& p) {
             const EdgeKey edges[] = {{12, 2, 10}, {10, 2, 11}};
             append_add_edges_batch_payload(p, edges);
           }));
  b.record(WalRecordType::SetEdgeProp, payload_of([](Bytes& p) {
             append_set_edge_prop_payload(p, {10, 2, 11}, 5, PropertyValue::boolean(true));
           }));
  const float vec[] = {0.6f, 0.8f};
  b.record(WalRecordType::SetNodeVector, payload_of([&](Bytes& p) { append_set_node_vector_payload(p, 12, 6, vec); }));
  b.record(WalRecordType::Rollback, {});  // markers are skipped
  return b.build();
}

TEST_F(ApplyPayloadTest, ReplaysEveryRecordKindWithThePrimarysNameIds) {
  auto db = open_db();
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  EXPECT_FALSE(db->has_transaction());
  EXPECT_EQ(db->get_label_name(3), "Person");
  EXPECT_EQ(db->etype_id_by_name("KNOWS"), 2u);
  // The counters were raised past the replicated ids.
  EXPECT_EQ(*db->label_get_or_create("Robot"), 4u);
  EXPECT_EQ(*db->propkey_get_or_create("height"), 7u);
  const std::string first = dump(*db);
  EXPECT_NE(first.find("node 10 key=alice labels=3, 5=2:31"), std::string::npos) << first;
  EXPECT_NE(first.find("edge 11 2 12 5=4:since 2020"), std::string::npos) << first;
  EXPECT_NE(first.find("edge 10 2 11 5=1:1"), std::string::npos) << first;
  EXPECT_NE(first.find("vector 12 6: 6000 8000"), std::string::npos) << first;

  // Applying the same commit again changes nothing, and so does a reopen.
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  EXPECT_EQ(dump(*db), first);
  close_db(std::move(db));
  db = open_db();
  EXPECT_EQ(dump(*db), first);
}

TEST_F(ApplyPayloadTest, NamesAloneAreDurableWhenTheApplyReturns) {
  auto db = open_db();
  PayloadBuilder b;
  b.record(WalRecordType::DefineEtype, encode_define_name_payload(4, "LIKES"));
  ASSERT_TRUE(apply_replication_payload(*db, b.build()));
  db.reset();  // dropped without a close, as by a crash: only what reached the file stays
  db = open_db();
  EXPECT_EQ(db->get_etype_name(4), "LIKES");
}

TEST_F(ApplyPayloadTest, DeletesOfAbsentThingsAreNoOps) {
  auto db = open_db();
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  PayloadBuilder b;
  b.record(WalRecordType::DelNodeProp, payload_of([](Bytes& p) { append_node_key_payload(p, 10, 5); }));
  b.record(WalRecordType::DelNodeProp, payload_of([](Bytes& p) { append_node_key_payload(p, 10, 5); }));
  b.record(WalRecordType::RemoveNodeLabel, payload_of([](Bytes& p) { append_node_label_payload(p, 10, 3); }));
  b.record(WalRecordType::RemoveNodeLabel, payload_of([](Bytes& p) { append_node_label_payload(p, 10, 3); }));
  b.record(WalRecordType::DelEdgeProp, payload_of([](Bytes& p) { append_edge_key_payload(p, {10, 2, 11}, 5); }));
  b.record(WalRecordType::DeleteEdge, payload_of([](Bytes& p) { append_edge_payload(p, {12, 2, 10}); }));
  b.record(WalRecordType::DeleteEdge, payload_of([](Bytes& p) { append_edge_payload(p, {12, 2, 10}); }));
  b.record(WalRecordType::DelNodeVector, payload_of([](Bytes& p) { append_node_key_payload(p, 12, 6); }));
  b.record(WalRecordType::DelNodeVector, payload_of([](Bytes& p) { append_node_key_payload(p, 12, 6); }));
  b.record(WalRecordType::DeleteNode, payload_of([](Bytes& p) { append_node_payload(p, 11); }));
  b.record(WalRecordType::DeleteNode, payload_of([](Bytes& p) { append_node_payload(p, 11); }));
  ASSERT_TRUE(apply_replication_payload(*db, b.build()));
  const std::string after = dump(*db);
  EXPECT_EQ(after.find("node 11"), std::string::npos);
  EXPECT_EQ(after.find("vector"), std::string::npos);
  EXPECT_NE(after.find("node 10 key=alice labels=\n"), std::string::npos) << after;
  ASSERT_TRUE(apply_replication_payload(*db, b.build()));
  EXPECT_EQ(dump(*db), after);
}

TEST_F(ApplyPayloadTest, BadPayloadsFailBeforeAnyChangeOrRollBack) {
  auto db = open_db();
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  const std::string before = dump(*db);
  const Bytes good = sample_commit();

  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes magic = good;
  magic[0] ^= 1;
  Bytes crc = good;
  crc[16 + 30] ^= 1;  // inside the first record
  // A key mismatch in the last record rolls back the earlier ones.
  PayloadBuilder mismatch;
  mismatch.record(WalRecordType::CreateNode, encode_create_node_payload(20, std::string("new")));
  mismatch.record(WalRecordType::CreateNode, encode_create_node_payload(10, std::string("mallory")));
  PayloadBuilder nokey;
  nokey.record(WalRecordType::CreateNode, encode_create_node_payload(10, std::nullopt));
  PayloadBuilder short_record;
  short_record.record(WalRecordType::DeleteNode, Bytes(7));
  // An id no transaction may create.
  PayloadBuilder huge_id;
  huge_id.record(WalRecordType::CreateNode, encode_create_node_payload(20, std::nullopt));
  huge_id.record(WalRecordType::CreateNode, encode_create_node_payload(uint64_t{1} << 63, std::nullopt));
  // A name that means something else here.
  PayloadBuilder name_clash;
  name_clash.record(WalRecordType::DefineLabel, encode_define_name_payload(3, "Robot"));
  // A record type this build does not know, after one it does.
  PayloadBuilder unknown_type;
  unknown_type.record(WalRecordType::CreateNode, encode_create_node_payload(20, std::nullopt));
  unknown_type.record(static_cast<WalRecordType>(99), {});

  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(15), "replication commit payload too short"},
      {magic, "replication commit payload has invalid magic"},
      {longer, "replication payload contains unexpected trailing bytes"},
      {shorter, "replication payload truncated"},
      {crc, "invalid WAL payload in replication frame at offset 0"},
      {mismatch.build(), "create-node replay key mismatch for node 10"},
      {nokey.build(), "create-node replay key mismatch for node 10"},
      {short_record.build(), "invalid DeleteNode replication payload"},
      {huge_id.build(), ""},
      {name_clash.build(), "label 3 is 'Person' here, not 'Robot'"},
      {unknown_type.build(), "invalid WAL payload in replication frame at offset 40: unknown record type 99"},
  };
  for (const auto& [payload, text] : cases) {
    auto st = apply_replication_payload(*db, payload);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_NE(st.error().message().find(text), std::string::npos) << st.error().message();
    EXPECT_FALSE(db->has_transaction());
    EXPECT_EQ(dump(*db), before) << text;
  }
  // With the thread's own transaction open, a graph payload is refused.
  ASSERT_TRUE(db->begin_tx(false, false));
  auto busy = apply_replication_payload(*db, good);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), DbError::Kind::TransactionInProgress);
  ASSERT_TRUE(db->rollback_tx());
}

TEST_F(ApplyPayloadTest, DamagedPayloadsNeverCrashOrLeaveHalfACommit) {
  auto db = open_db();
  const Bytes good = sample_commit();
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    Bytes p = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) p.resize(rng() % p.size());
    const std::string before = dump(*db);
    auto st = apply_replication_payload(*db, p);
    EXPECT_FALSE(db->has_transaction());
    if (!st) {
      EXPECT_EQ(dump(*db), before);
    }
  }
}

// A replay writes the property sets of one node together. Whatever the
// records between them, it must leave what applying the records one by one
// leaves, over later state too: here the same random commits go to one
// database as whole commits and to another record by record.
TEST_F(ApplyPayloadTest, PropertySetsWrittenTogetherMatchRecordByRecord) {
  std::mt19937 rng(39);
  auto a = open_db(small_options(), "whole.morvid");
  auto b = open_db(small_options(), "records.morvid");
  for (SingleFileDB* db : {a.get(), b.get()}) ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  auto set = [](uint64_t node, uint32_t key, PropertyValue v) {
    return payload_of([&](Bytes& p) { append_set_node_prop_payload(p, node, key, v); });
  };
  auto value = [&]() {
    switch (rng() % 4) {
      case 0: return PropertyValue::integer(static_cast<int64_t>(rng() % 2));
      case 1: return PropertyValue::string(std::string(1 + rng() % 2, 'x'));
      // Key 6 has a vector store: such a set also feeds the store.
      case 2: return PropertyValue::vector(std::vector<float>{1.0f, static_cast<float>(rng() % 3)});
      default: return PropertyValue::boolean(rng() % 2 == 0);
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<WalRecordType, Bytes>> records;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const uint64_t node = 10 + rng() % 3;
      const uint32_t key = 5 + rng() % 2;
      switch (rng() % 8) {
        case 0:
          records.emplace_back(WalRecordType::DelNodeProp, payload_of([&](Bytes& p) { append_node_key_payload(p, node, key); }));
          break;
        case 1:
          records.emplace_back(WalRecordType::DeleteNode, payload_of([&](Bytes& p) { append_node_payload(p, node); }));
          break;
        case 2:
          records.emplace_back(WalRecordType::CreateNode, encode_create_node_payload(node, std::nullopt));
          break;
        default:
          records.emplace_back(WalRecordType::SetNodeProp, set(node, key, value()));
      }
    }
    // A create of a node that exists with another key fails the commit: the
    // same on both sides, so the round's outcome is compared too.
    PayloadBuilder whole;
    for (const auto& [type, payload] : records) whole.record(type, payload);
    const bool whole_ok = apply_replication_payload(*a, whole.build()).has_value();
    bool records_ok = true;
    {
      ASSERT_TRUE(b->begin_tx(false, false));
      for (const auto& [type, payload] : records) {
        PayloadBuilder one;
        one.record(type, payload);
        const Bytes built = one.build();
        const std::vector<WalFrameView> parsed = *parse_replication_payload(built);
        if (!replay_replication_records(*b, parsed)) {
          records_ok = false;
          break;
        }
      }
      ASSERT_TRUE(records_ok ? b->commit_tx().has_value() : b->rollback_tx().has_value());
    }
    ASSERT_EQ(whole_ok, records_ok) << "round " << round;
    ASSERT_EQ(dump(*a), dump(*b)) << "round " << round;
  }
  const std::string seen = dump(*a);
  close_db(std::move(a));
  a = open_db(small_options(), "whole.morvid");
  EXPECT_EQ(dump(*a), seen);
}

// A key set twice in one commit over later state that holds its second
// value: the first set is written before the second is compared.
TEST_F(ApplyPayloadTest, AKeySetTwiceEndsWithItsLastValue) {
  auto db = open_db();
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));  // node 10 has 5=31
  PayloadBuilder b;
  for (int64_t v : {7, 31}) {
    b.record(WalRecordType::SetNodeProp,
             payload_of([&](Bytes& p) { append_set_node_prop_payload(p, 10, 5, PropertyValue::integer(v)); }));
  }
  ASSERT_TRUE(apply_replication_payload(*db, b.build()));
  const std::string after = dump(*db);
  EXPECT_NE(after.find("node 10 key=alice labels=3, 5=2:31"), std::string::npos) << after;
}

TEST_F(ApplyPayloadTest, SeveralPropertiesInOneWriteAreAllOrNone) {
  auto db = open_db();
  ASSERT_TRUE(apply_replication_payload(*db, sample_commit()));
  const std::string before = dump(*db);
  ASSERT_TRUE(db->begin_tx(false, false));
  // The second value does not fit the log.
  std::vector<std::pair<uint32_t, PropertyValue>> props;
  props.emplace_back(5, PropertyValue::integer(1));
  props.emplace_back(6, PropertyValue::string(std::string(128 * 1024, 'x')));
  ASSERT_FALSE(db->tx_set_node_props(10, props));
  EXPECT_EQ(db->tx_get_node_prop(10, 5), PropertyValue::integer(31));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_EQ(dump(*db), before);

  // Written together, read back after a crash from the log alone.
  ASSERT_TRUE(db->begin_tx(false, false));
  props.clear();
  props.emplace_back(5, PropertyValue::integer(1));
  props.emplace_back(7, PropertyValue::string("seven"));
  props.emplace_back(5, PropertyValue::integer(2));
  ASSERT_TRUE(db->tx_set_node_props(11, props));
  ASSERT_TRUE(db->commit_tx());
  const std::string after = dump(*db);
  EXPECT_NE(after.find("node 11 key=bob labels= 5=2:2 7=4:seven"), std::string::npos) << after;
  db.reset();
  db = open_db();
  EXPECT_EQ(dump(*db), after);
}

// ---- syncing a replica's graph from its source ----

class GraphSyncTest : public SingleFileTest {
 protected:
  // A source graph: names, keyed and unkeyed nodes, labels, properties,
  // vectors, edges with properties.
  void fill_source(SingleFileDB& db, uint64_t nodes) {
    const uint32_t person = *db.label_get_or_create("Person");
    const uint32_t knows = *db.etype_get_or_create("KNOWS");
    const uint32_t age = *db.propkey_get_or_create("age");
    const uint32_t emb = *db.propkey_get_or_create("emb");
    ASSERT_TRUE(db.begin_tx(false, false));
    for (uint64_t i = 1; i <= nodes; ++i) {
      const auto key = i % 3 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(i));
      const uint64_t n = *db.tx_create_node(key);
      if (i % 2 == 0) { ASSERT_TRUE(db.tx_add_node_label(n, person)); }
      ASSERT_TRUE(db.tx_set_node_prop(n, age, PropertyValue::integer(static_cast<int64_t>(i))));
      if (i % 5 == 0) {
        const float v[] = {1.0f, static_cast<float>(i)};
        ASSERT_TRUE(db.tx_set_node_vector(n, emb, v));
      }
      if (i > 1) {
        ASSERT_TRUE(db.tx_add_edge(n - 1, knows, n));
        if (i % 4 == 0) { ASSERT_TRUE(db.tx_set_edge_prop(n - 1, knows, n, age, PropertyValue::string("e"))); }
      }
    }
    ASSERT_TRUE(db.commit_tx());
  }
};

TEST_F(GraphSyncTest, ReadsTheSourceWithItsOwnLogSizeAndWritesNothingToIt) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 3 * 4096 * 7;  // not the default
  {
    auto src = open_db(o, "src.morvid");
    fill_source(*src, 20);
    close_db(std::move(src));
  }
  const Bytes before = file_bytes(path("src.morvid"));
  auto opts = source_read_options(path("src.morvid"));
  ASSERT_TRUE(opts) << opts.error().message();
  EXPECT_EQ(opts->wal_size, o.wal_size);
  EXPECT_TRUE(opts->read_only);
  auto src = SingleFileDB::open(path("src.morvid"), *opts);
  ASSERT_TRUE(src) << src.error().message();
  auto rep = open_db(small_options(), "rep.morvid");
  ASSERT_TRUE(sync_graph_from(*rep, **src));
  EXPECT_EQ(dump(*rep), dump(**src));
  ASSERT_TRUE(SingleFileDB::close(std::move(*src)));
  EXPECT_EQ(file_bytes(path("src.morvid")), before);

  EXPECT_EQ(source_read_options(path("missing.morvid")).error().kind(), DbError::Kind::Io);
}

// A replica without edges takes the source's edges folded into its file by
// one checkpoint where it can; where it cannot (MVCC, another thread's
// transaction), through its log. Either way it ends equal to the source,
// also after a reopen.
TEST_F(GraphSyncTest, ABareReplicaGetsEveryEdgeFoldedOrLogged) {
  SingleFileOpenOptions big = small_options();
  big.wal_size = 4 << 20;
  auto src = open_db(big, "src.morvid");
  fill_source(*src, 3000);
  const std::string want = dump(*src);
  for (const char* how : {"folded", "mvcc", "another thread's transaction"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove(path("rep.morvid"));
    // A log the logged copy fits in: its checkpoints would wait for the
    // other thread's transaction.
    SingleFileOpenOptions o = big;
    o.mvcc = std::string_view(how) == "mvcc";
    auto rep = open_db(o, "rep.morvid");
    std::atomic<int> reader{0};
    std::thread other;
    if (std::string_view(how) == "another thread's transaction") {
      other = std::thread([&] {
        ASSERT_TRUE(rep->begin_tx(true, false));
        reader = 1;
        reader.notify_one();
        reader.wait(1);
        ASSERT_TRUE(rep->rollback_tx());
      });
      reader.wait(0);
    }
    const Status synced = sync_graph_from(*rep, *src);
    if (other.joinable()) {
      reader = 2;
      reader.notify_one();
      other.join();
    }
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(dump(*rep), want);
    close_db(std::move(rep));
    rep = open_db(o, "rep.morvid");
    EXPECT_EQ(dump(*rep), want);
    close_db(std::move(rep));
  }
}

TEST_F(GraphSyncTest, RepairsEveryDifferenceInBatchesThatFitASmallLog) {
  SingleFileOpenOptions big = small_options();
  big.wal_size = 4 << 20;
  auto src = open_db(big, "src.morvid");
  fill_source(*src, 3000);
  SingleFileOpenOptions tiny = small_options();
  tiny.wal_size = 32 * 1024;  // far smaller than the copy
  auto rep = open_db(tiny, "rep.morvid");
  // Things only the replica has, and a node whose key differs.
  ASSERT_TRUE(rep->begin_tx(false, false));
  ASSERT_TRUE(rep->tx_create_node_with_id(1, std::string("other")));
  ASSERT_TRUE(rep->tx_create_node_with_id(5000, std::nullopt));
  ASSERT_TRUE(rep->tx_add_edge(1, 1, 5000));
  ASSERT_TRUE(rep->commit_tx());

  ASSERT_TRUE(sync_graph_from(*rep, *src)) << "sync";
  const std::string want = dump(*src);
  EXPECT_EQ(dump(*rep), want);
  close_db(std::move(rep));
  rep = open_db(tiny, "rep.morvid");
  EXPECT_EQ(dump(*rep), want);

  // Changes on both sides, synced again.
  ASSERT_TRUE(src->begin_tx(false, false));
  ASSERT_TRUE(src->tx_delete_node(7));
  ASSERT_TRUE(src->tx_set_node_prop(8, 3, PropertyValue::null()));
  ASSERT_TRUE(src->tx_delete_node_vector(10, 4));
  ASSERT_TRUE(src->commit_tx());
  ASSERT_TRUE(rep->begin_tx(false, false));
  ASSERT_TRUE(rep->tx_remove_node_label(2, 1));
  ASSERT_TRUE(rep->tx_delete_edge_prop(3, 2, 4, 3));
  ASSERT_TRUE(rep->commit_tx());
  ASSERT_TRUE(sync_graph_from(*rep, *src));
  EXPECT_EQ(dump(*rep), dump(*src));
}

TEST_F(GraphSyncTest, RandomGraphsOnBothSidesConverge) {
  std::mt19937 rng(5);
  for (int round = 0; round < 8; ++round) {
    std::filesystem::remove(path("a.morvid"));
    std::filesystem::remove(path("b.morvid"));
    auto a = open_db(small_options(), "a.morvid");
    auto b = open_db(small_options(), "b.morvid");
    for (SingleFileDB* db : {a.get(), b.get()}) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(db->label_get_or_create("L" + std::to_string(i)));
        ASSERT_TRUE(db->propkey_get_or_create("P" + std::to_string(i)));
      }
      ASSERT_TRUE(db->begin_tx(false, false));
      for (int op = 0; op < 60; ++op) {
        const uint64_t n = 1 + rng() % 15, m = 1 + rng() % 15;
        const uint32_t k = 1 + rng() % 3;
        switch (rng() % 7) {
          case 0:
            if (!db->tx_node_exists(n)) {
              ASSERT_TRUE(db->tx_create_node_with_id(n, rng() % 2 ? std::optional<std::string>("k" + std::to_string(rng() % 3))
                                                                   : std::nullopt));
            }
            break;
          case 1:
            if (db->tx_node_exists(n)) { ASSERT_TRUE(db->tx_delete_node(n)); }
            break;
          case 2:
            if (db->tx_node_exists(n) && db->tx_node_exists(m)) { ASSERT_TRUE(db->tx_add_edge(n, k, m)); }
            break;
          case 3:
            if (db->tx_node_exists(n)) { ASSERT_TRUE(db->tx_set_node_prop(n, k, PropertyValue::integer(rng() % 4))); }
            break;
          case 4:
            if (db->tx_node_exists(n)) { ASSERT_TRUE(db->tx_add_node_label(n, k)); }
            break;
          case 5:
            if (db->tx_edge_exists(n, k, m)) {
              ASSERT_TRUE(db->tx_set_edge_prop(n, k, m, k, PropertyValue::string(std::to_string(rng() % 3))));
            }
            break;
          case 6:
            if (db->tx_node_exists(n)) {
              const float v[] = {1.0f, static_cast<float>(rng() % 3)};
              ASSERT_TRUE(db->tx_set_node_vector(n, 3, v));
            }
            break;
        }
      }
      ASSERT_TRUE(db->commit_tx());
    }
    ASSERT_TRUE(sync_graph_from(*b, *a));
    EXPECT_EQ(dump(*b), dump(*a)) << "round " << round;
  }
}


// dump(a) == dump(b) for graphs too large for a readable difference: names
// the first line that differs, and how many lines each has.
void expect_same_dump(const std::string& got, const std::string& want) {
  if (got == want) return;
  std::istringstream g(got), w(want);
  std::string gl, wl;
  size_t line = 0, got_lines = 0, want_lines = 0;
  std::string first;
  for (;;) {
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    if (!more_g && !more_w) break;
    got_lines += more_g;
    want_lines += more_w;
    ++line;
    if (first.empty() && (more_g != more_w || gl != wl)) {
      first = "line " + std::to_string(line) + ": got \"" + (more_g ? gl : "<end>") + "\", want \"" +
              (more_w ? wl : "<end>") + "\"";
    }
  }
  ADD_FAILURE() << first << " (" << got_lines << " lines, " << want_lines << " wanted)";
}

// A source written by random transactions, plain and bulk, its first part
// checkpointed into its snapshot and the rest left in its log: edges of the
// same sources on both sides, and in the log deletions of nodes, edges,
// properties and labels the snapshot holds. model() is the edges the writes
// leave.
class SplitSource {
 public:
  SplitSource(SingleFileDB& db, uint32_t seed) : db_(&db), rng_(seed) {
    for (const char* l : {"A", "B"}) labels_.push_back(*db.label_get_or_create(l));
    for (const char* t : {"E", "F", "G"}) etypes_.push_back(*db.etype_get_or_create(t));
    for (const char* k : {"p", "q"}) keys_.push_back(*db.propkey_get_or_create(k));
    vector_key_ = *db.propkey_get_or_create("vec");
  }

  // The same database, open again.
  void reopened(SingleFileDB& db) { db_ = &db; }

  // Random transactions until `nodes` nodes and `edges` edges more were
  // made; with `deletes`, they also take away some of what is there.
  void write(uint64_t nodes, uint64_t edges, bool deletes) {
    uint64_t made_nodes = 0, made_edges = 0;
    while (made_nodes < nodes || made_edges < edges) {
      const bool bulk = rng_() % 3 == 0;
      ASSERT_TRUE(db_->begin_tx(false, bulk));
      const uint64_t node_part = std::min<uint64_t>(nodes - made_nodes, 1 + rng_() % 2000);
      for (uint64_t i = 0; i < node_part; ++i) make_node(bulk);
      made_nodes += node_part;
      const uint64_t edge_part = std::min<uint64_t>(edges - made_edges, 1 + rng_() % 8000);
      if (!live_.empty()) add_edges(edge_part);
      made_edges += edge_part;
      if (deletes) take_away(1 + rng_() % 40);
      ASSERT_TRUE(db_->commit_tx());
    }
  }

  std::set<std::tuple<uint64_t, uint32_t, uint64_t>> model() const {
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> out;
    for (const EdgeKey& e : edges_) {
      if (held(e)) out.emplace(e.src, e.etype, e.dst);
    }
    return out;
  }

 private:
  // A deleted node's edges stay in edges_; its id is never given again.
  bool held(const EdgeKey& e) const {
    return edges_.contains(e) && !deleted_.contains(e.src) && !deleted_.contains(e.dst);
  }

  uint64_t pick_live() { return live_[rng_() % live_.size()]; }

  void make_node(bool bulk) {
    const auto key = rng_() % 4 == 0 ? std::nullopt : std::optional<std::string>("k" + std::to_string(rng_() % 5000));
    const uint64_t n = *db_->tx_create_node(key);
    live_.push_back(n);
    if (rng_() % 2) { ASSERT_TRUE(db_->tx_add_node_label(n, labels_[rng_() % labels_.size()])); }
    if (rng_() % 2) { ASSERT_TRUE(db_->tx_set_node_prop(n, keys_[0], PropertyValue::integer(rng_() % 100))); }
    if (!bulk && rng_() % 8 == 0) {
      const float v[] = {1.0f, static_cast<float>(rng_() % 7), 0.5f};
      ASSERT_TRUE(db_->tx_set_node_vector(n, vector_key_, v));
    }
  }

  void add_edges(uint64_t count) {
    std::vector<EdgeKey> batch;
    for (uint64_t i = 0; i < count; ++i) {
      const EdgeKey e{pick_live(), etypes_[rng_() % etypes_.size()], pick_live()};
      batch.push_back(e);
      added_.push_back(e);
      edges_.insert(e);
    }
    ASSERT_TRUE(db_->tx_add_edges_batch(batch));
    for (size_t i = 0; i < batch.size(); i += 1 + rng_() % 16) {
      const EdgeKey& e = batch[i];
      ASSERT_TRUE(db_->tx_set_edge_prop(e.src, e.etype, e.dst, keys_[1], PropertyValue::string(std::to_string(i))));
    }
  }

  // Mostly edges and properties, now and then a node.
  void take_away(int count) {
    for (int i = 0; i < count && !added_.empty() && !live_.empty(); ++i) {
      const unsigned pick = rng_() % 16;
      const EdgeKey e = added_[rng_() % added_.size()];
      const bool there = held(e);
      if (pick == 0) {
        const size_t at = rng_() % live_.size();
        const uint64_t n = live_[at];
        ASSERT_TRUE(db_->tx_delete_node(n));
        live_[at] = live_.back();
        live_.pop_back();
        deleted_.insert(n);
      } else if (pick < 9) {
        if (there) {
          ASSERT_TRUE(db_->tx_delete_edge(e.src, e.etype, e.dst));
          edges_.erase(e);
        }
      } else if (pick < 12) {
        if (there) { ASSERT_TRUE(db_->tx_delete_edge_prop(e.src, e.etype, e.dst, keys_[1])); }
      } else if (pick < 14) {
        ASSERT_TRUE(db_->tx_delete_node_prop(pick_live(), keys_[0]));
      } else {
        ASSERT_TRUE(db_->tx_remove_node_label(pick_live(), labels_[0]));
      }
    }
  }

  SingleFileDB* db_;
  std::mt19937_64 rng_;
  std::vector<uint32_t> labels_, etypes_, keys_;
  uint32_t vector_key_ = 0;
  std::vector<uint64_t> live_;
  std::vector<EdgeKey> added_;  // every edge ever added, deleted ones too
  std::unordered_set<EdgeKey, EdgeKeyHash> edges_;
  std::unordered_set<uint64_t> deleted_;
};

// A replica made from a source whose graph sits in its snapshot and in its
// log equals it whole, whether it held nothing (the edges folded by
// checkpoints of 131,072) or a graph of its own (compared a chunk of 1,024
// at a time), at sizes on both sides of those two.
TEST_F(GraphSyncTest, ACopyEqualsASourceWhoseGraphSitsInItsSnapshotAndItsLog) {
  struct Case {
    uint64_t nodes, snapshot_edges, log_edges;
    bool reseed;  // also into a replica holding a graph (compared in chunks whatever the size)
  };
  const Case cases[] = {
      {60, 300, 200, true}, {400, 700, 900, true}, {3000, 2500, 3000, true}, {20000, 200000, 80000, false}};
  uint32_t seed = 81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot_edges + c.log_edges);
    std::filesystem::remove(path("src.morvid"));
    SingleFileOpenOptions o = small_options();
    o.wal_size = 32 << 20;
    auto src = open_db(o, "src.morvid");
    SplitSource writer(*src, ++seed);
    writer.write(c.nodes, c.snapshot_edges, false);
    ASSERT_TRUE(src->checkpoint());
    close_db(std::move(src));
    std::filesystem::copy_file(path("src.morvid"), path("early.morvid"),
                               std::filesystem::copy_options::overwrite_existing);
    src = open_db(o, "src.morvid");
    writer.reopened(*src);
    writer.write(c.nodes / 4, c.log_edges, true);
    close_db(std::move(src));
    // Read as a bootstrap reads it: opened read-only, its log replayed.
    auto source = SingleFileDB::open(path("src.morvid"), *source_read_options(path("src.morvid")));
    ASSERT_TRUE(source) << source.error().message();
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> listed;
    {
      ReadView v(db_state(**source));
      for (const EdgeTriple& e : list_edges(v)) ASSERT_TRUE(listed.emplace(e.src, e.etype, e.dst).second);
    }
    ASSERT_TRUE(listed == writer.model());
    const std::string want = dump(**source);
    for (const bool bare : {true, false}) {
      if (!bare && !c.reseed) continue;
      SCOPED_TRACE(bare ? "bare replica" : "replica holding the source's snapshot");
      std::filesystem::remove(path("rep.morvid"));
      SingleFileOpenOptions ro = small_options();
      ro.wal_size = 4 << 20;
      auto rep = open_db(ro, "rep.morvid");
      if (!bare) {
        // A replica a reseed finds behind: it holds the graph before the
        // source's log, so only the differences are written.
        auto early = SingleFileDB::open(path("early.morvid"), *source_read_options(path("early.morvid")));
        ASSERT_TRUE(early) << early.error().message();
        ASSERT_TRUE(sync_graph_from(*rep, **early));
        ASSERT_TRUE(SingleFileDB::close(std::move(*early)));
      }
      const Status synced = sync_graph_from(*rep, **source);
      ASSERT_TRUE(synced) << synced.error().message();
      expect_same_dump(dump(*rep), want);
      close_db(std::move(rep));
      rep = open_db(ro, "rep.morvid");
      expect_same_dump(dump(*rep), want);
      close_db(std::move(rep));
    }
    ASSERT_TRUE(SingleFileDB::close(std::move(*source)));
  }
}

}  // namespace
}  // namespace morvid
