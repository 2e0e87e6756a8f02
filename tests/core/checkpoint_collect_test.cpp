// The live graph handed to the snapshot writer: runs of untouched stored
// nodes and of their out-edge rows go over as blocks of slots, the delta's
// created nodes as blocks read from its runs, and the sections they give
// are exactly those the node-by-node hand-over gives.
#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "core/maintenance/checkpoint.h"
#include "core/maintenance/collect.h"
#include "core/single_file/db_internal.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class CollectTest : public SingleFileTest {
 protected:
  static SingleFileOpenOptions options() {
    SingleFileOpenOptions o = small_options();
    o.wal_size = 1 << 20;
    return o;
  }

  static void commit(SingleFileDB& db, const std::function<void(SingleFileDB&)>& body) {
    ASSERT_TRUE(db.begin_tx(false, false));
    body(db);
    auto st = db.commit_tx();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The uncompressed snapshot of the live graph, its clock and trailer
  // zeroed; `splits` and `edge_splits`: see build_live_snapshot.
  static Bytes live_image(SingleFileDB& db, bool in_blocks,
                          std::optional<std::vector<uint64_t>> splits = std::nullopt,
                          std::optional<std::vector<uint64_t>> edge_splits = std::nullopt) {
    SnapshotMeta meta;
    meta.generation = 7;
    Bytes bytes;
    const auto place = [&](uint64_t at, ByteSpan piece) {
      if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size());
      std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    };
    SnapshotTarget target;
    target.append = [&](uint64_t at, ByteSpan piece) -> Status {
      place(at, piece);
      return {};
    };
    target.finish = [&](ByteSpan head) -> Status {
      place(0, head);
      return {};
    };
    auto written =
        build_live_snapshot(db_state(db), meta, target, in_blocks, nullptr, std::move(splits), std::move(edge_splits));
    EXPECT_TRUE(written) << written.error().message();
    if (!written) return {};
    EXPECT_EQ(bytes.size(), written->size);
    if (bytes.size() < 36) return {};
    std::fill(bytes.begin() + 24, bytes.begin() + 32, 0);  // created_at_ns
    std::fill(bytes.end() - 4, bytes.end(), 0);            // checksum trailer
    return bytes;
  }
};

PropertyValue value_of_kind(uint64_t i) {
  switch (i % 7) {
    case 0: return PropertyValue::null();
    case 1: return PropertyValue::boolean(i % 2 == 0);
    case 2: return PropertyValue::integer(-static_cast<int64_t>(i) * 1000003);
    case 3: return PropertyValue::floating(0.5 * static_cast<double>(i));
    case 4: return PropertyValue::string("text" + std::to_string(i % 5));
    case 5: return PropertyValue::string("");
    default: return PropertyValue::vector({1.0f, static_cast<float>(i)});
  }
}

// Stored ids 1..30 and 100, 110, ... 190 (a gap between), keys on most
// (unless `keys` is false), labels on some, properties of every value kind
// on nodes and (unless `edge_props` is false) edges.
void stored_graph(SingleFileDB& db, bool edge_props = true, bool keys = true) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 30; ++id) ids.push_back(id);
  for (uint64_t id = 100; id < 200; id += 10) ids.push_back(id);
  for (const uint64_t id : ids) {
    const std::optional<std::string> key =
        id % 7 == 3 || !keys ? std::nullopt : std::optional<std::string>("k" + std::to_string(id));
    ASSERT_TRUE(db.tx_create_node_with_id(id, key));
    if (id % 3 == 0) {
      ASSERT_TRUE(db.tx_add_node_label(id, 1 + id % 2));
    }
    if (id % 5 == 0) {
      ASSERT_TRUE(db.tx_add_node_label(id, 3));
    }
    for (uint32_t key_id = 1; key_id <= id % 3; ++key_id) {
      ASSERT_TRUE(db.tx_set_node_prop(id, key_id, value_of_kind(id + key_id)));
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const size_t step : {1, 3, 7}) {
      const uint64_t src = ids[i], dst = ids[(i + step) % ids.size()];
      const auto etype = static_cast<uint32_t>(1 + (i + step) % 2);
      ASSERT_TRUE(db.tx_add_edge(src, etype, dst));
      if (edge_props && (i + step) % 4 == 0) {
        ASSERT_TRUE(db.tx_set_edge_prop(src, etype, dst, 2, value_of_kind(i + step)));
      }
    }
  }
}

// New nodes from `first` on, each with what a created node may hold: a key
// (or none, or one another new node has too, or one that is a name or a
// stored string value), labels, properties of every value kind.
void created_nodes(SingleFileDB& db, uint64_t first, uint64_t count, bool shared_keys) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = first + i;
    std::optional<std::string> key = "new" + std::to_string(id);
    if (i % 5 == 1) key.reset();
    if (shared_keys && i % 4 == 2) key = "shared";
    if (shared_keys && i == 3) key = "text3";  // a stored property value's text
    ASSERT_TRUE(db.tx_create_node_with_id(id, key));
    for (uint32_t label = 1; label <= i % 3; ++label) {
      ASSERT_TRUE(db.tx_add_node_label(id, label + 1));
    }
    for (uint32_t key_id = 1; key_id <= 1 + i % 4; ++key_id) {
      ASSERT_TRUE(db.tx_set_node_prop(id, key_id, value_of_kind(i + key_id)));
    }
    if (i % 6 == 0) {
      ASSERT_TRUE(db.tx_delete_node_prop(id, 1));
    }
  }
}

// Every shape of delta over a stored snapshot (or over none), written by
// this process or read back after a reopen: the sections handed over in
// blocks are those handed over node by node.
TEST_F(CollectTest, BlocksOfStoredRowsWriteWhatNodeByNodeWrites) {
  struct Case {
    const char* what;
    std::function<void(SingleFileDB&)> change;  // null: no delta at all
    bool stored = true;  // false: the graph itself is still in the delta too
    bool edge_props = true;  // false: no edge is given properties
    std::function<void(SingleFileDB&)> then = nullptr;  // a second commit after `change`
    bool keys = true;        // false: the graph has no keys
  };
  // Nodes created with edges among themselves and to and from stored
  // nodes, one of which is deleted.
  const auto created_with_edges = [](SingleFileDB& db) {
    ASSERT_TRUE(db.tx_create_node_with_id(300, "c300"));
    ASSERT_TRUE(db.tx_create_node_with_id(301, std::nullopt));
    ASSERT_TRUE(db.tx_create_node_with_id(40, "c40"));
    for (const auto& [src, etype, dst] : std::initializer_list<std::tuple<uint64_t, uint32_t, uint64_t>>{
             {300, 1, 5}, {300, 1, 301}, {300, 2, 7}, {300, 2, 40}, {301, 1, 300}, {40, 2, 300}, {40, 1, 1},
             {5, 1, 300}, {12, 2, 40}}) {
      ASSERT_TRUE(db.tx_add_edge(src, etype, dst));
    }
  };
  const Case cases[] = {
      {"no delta", nullptr},
      {"nothing stored", nullptr, false},
      {"nothing stored, a new node between", [](SingleFileDB& db) { ASSERT_TRUE(db.tx_create_node_with_id(50, "x")); },
       false},
      {"node-only delta",
       [](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_set_node_prop(5, 1, PropertyValue::integer(55)));
         ASSERT_TRUE(db.tx_delete_node_prop(8, 2));
         ASSERT_TRUE(db.tx_add_node_label(12, 2));
         ASSERT_TRUE(db.tx_remove_node_label(15, 3));
       }},
      {"edge-only delta",
       [](SingleFileDB& db) {
         // At the first node, and at nodes amid runs of untouched ones.
         ASSERT_TRUE(db.tx_delete_edge(1, 2, 2));
         ASSERT_TRUE(db.tx_add_edge(20, 1, 150));
         ASSERT_TRUE(db.tx_delete_edge(25, 2, 26));
         ASSERT_TRUE(db.tx_set_edge_prop(27, 2, 30, 3, PropertyValue::string("new edge text")));
         ASSERT_TRUE(db.tx_set_edge_prop(10, 1, 11, 3, PropertyValue::integer(3)));
       }},
      {"deletions",
       [](SingleFileDB& db) {
         for (const uint64_t id : {1, 9, 10, 30, 100, 190}) ASSERT_TRUE(db.tx_delete_node(id));
       }},
      {"re-created ids",
       [](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_delete_node(14));
         ASSERT_TRUE(db.tx_create_node_with_id(14, "k14"));
         ASSERT_TRUE(db.tx_delete_node(120));
         ASSERT_TRUE(db.tx_create_node_with_id(120, std::nullopt));
         ASSERT_TRUE(db.tx_add_edge(120, 1, 13));
       }},
      {"keys renamed and moved",
       [](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_delete_node(4));
         ASSERT_TRUE(db.tx_create_node_with_id(4, "k4-renamed"));
         ASSERT_TRUE(db.tx_delete_node(6));
         ASSERT_TRUE(db.tx_create_node_with_id(105, "k6"));
         ASSERT_TRUE(db.tx_create_node_with_id(107, "text3"));  // a property value's text
       }},
      {"new names",
       [](SingleFileDB& db) {
         const auto label = db.tx_define_label("a new label");
         ASSERT_TRUE(label);
         ASSERT_TRUE(db.tx_add_node_label(20, *label));
         const auto key = db.propkey_get_or_create("a new key");
         ASSERT_TRUE(key);
         ASSERT_TRUE(db.tx_set_node_prop(21, *key, PropertyValue::string("a new key")));
       }},
      {"properties of every value kind",
       [](SingleFileDB& db) {
         for (uint64_t i = 0; i < 7; ++i) {
           ASSERT_TRUE(db.tx_set_node_prop(16 + i, 4, value_of_kind(i)));
           ASSERT_TRUE(db.tx_set_edge_prop(16 + i, 1 + (i + 1) % 2, 17 + i, 4, value_of_kind(i + 3)));
         }
       }},
      {"created nodes amid and after stored ones", [](SingleFileDB& db) {
         created_nodes(db, 31, 40, true);
         created_nodes(db, 500, 30, false);
       }},
      {"created nodes over stored ones without keys", [](SingleFileDB& db) { created_nodes(db, 300, 50, false); },
       true, true, nullptr, false},
      {"created nodes whose keys repeat", [](SingleFileDB& db) { created_nodes(db, 300, 50, true); }, false},
      {"a created key that is a name",
       [](SingleFileDB& db) {
         created_nodes(db, 300, 20, false);
         const auto label = db.tx_define_label("new302");
         ASSERT_TRUE(label);
         ASSERT_TRUE(db.tx_create_node_with_id(400, "a label's name"));
         ASSERT_TRUE(db.tx_define_label("a label's name"));
       },
       false},
      {"created nodes changed, deleted and created again in a later commit",
       [](SingleFileDB& db) { created_nodes(db, 300, 60, false); }, false, true,
       [](SingleFileDB& db) {
         for (uint64_t id = 300; id < 360; id += 3) {
           ASSERT_TRUE(db.tx_set_node_prop(id, 2, PropertyValue::string("later")));
         }
         for (uint64_t id = 301; id < 360; id += 7) ASSERT_TRUE(db.tx_delete_node(id));
         ASSERT_TRUE(db.tx_create_node_with_id(308, "new302"));  // the key of another, kept
         ASSERT_TRUE(db.tx_add_node_label(310, 3));
         ASSERT_TRUE(db.tx_delete_node_prop(311, 2));
         created_nodes(db, 360, 10, false);
       }},
      {"sparse and in-between ids",
       [](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_create_node_with_id(50, "between"));
         ASSERT_TRUE(db.tx_create_node_with_id(5'000'000, "far"));
         ASSERT_TRUE(db.tx_add_edge(50, 2, 5'000'000));
         ASSERT_TRUE(db.tx_add_edge(5'000'000, 1, 3));
       }},
      {"nothing stored, no edge properties", nullptr, false, false},
      {"nothing stored, no edge properties, nodes deleted after", [](SingleFileDB&) {}, false, false,
       [](SingleFileDB& db) {
         for (const uint64_t id : {2, 9, 150}) ASSERT_TRUE(db.tx_delete_node(id));
       }},
      {"created nodes with edges, no edge properties", created_with_edges, true, false},
      {"created nodes with edges, a destination deleted after", created_with_edges, true, false,
       [](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_delete_node(301));
         ASSERT_TRUE(db.tx_delete_node(7));
         ASSERT_TRUE(db.tx_add_edge(40, 2, 5));
       }},
      {"created nodes with edges, an edge property after", created_with_edges, true, false,
       [](SingleFileDB& db) { ASSERT_TRUE(db.tx_set_edge_prop(300, 1, 5, 1, PropertyValue::integer(1))); }},
  };
  for (const bool reopened : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reopened ? ", reopened" : ""));
      const std::string name = std::string("db") + std::to_string(&c - cases) + (reopened ? "r" : "") + ".morvid";
      auto db = open_db(options(), name.c_str());
      ASSERT_TRUE(db);
      commit(*db, [&](SingleFileDB& d) { stored_graph(d, c.edge_props, c.keys); });
      if (c.stored) {
        ASSERT_TRUE(db->checkpoint());
      }
      if (reopened) {
        close_db(std::move(db));
        db = open_db(options(), name.c_str());
        ASSERT_TRUE(db);
      }
      if (c.change) commit(*db, c.change);
      if (c.then) commit(*db, c.then);
      const Bytes by_node = live_image(*db, false);
      ASSERT_FALSE(by_node.empty());
      EXPECT_EQ(live_image(*db, true), by_node);
    }
  }
}

// Random commits (several between checkpoints, so that the delta's node
// records lie in several runs) of created, deleted and re-created nodes with
// keys drawn from a small pool (repeats, names and value texts among them),
// labels and properties of every kind, and edges; now and then a checkpoint
// or a reopen. Before each checkpoint the blocks give the node-by-node bytes.
TEST_F(CollectTest, RandomDeltasWriteWhatNodeByNodeWrites) {
  for (const uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string name = "random" + std::to_string(seed) + ".morvid";
    auto db = open_db(options(), name.c_str());
    ASSERT_TRUE(db);
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    std::set<uint64_t> live;
    const auto any_live = [&] { return *std::next(live.begin(), static_cast<long>(pick(live.size()))); };
    // By seed: keys that never repeat (one a value's text; on seed 6 some
    // are names too); keys that do; those and a name and texts too.
    uint64_t next_key = 0;
    const auto key = [&]() -> std::optional<std::string> {
      const uint64_t draw = pick(8);
      if (draw == 0) return std::nullopt;
      if (seed % 3 == 0) {
        const uint64_t k = next_key++;
        return k == 3 ? "text3" : "k" + std::to_string(k);
      }
      if (seed % 3 == 2 && draw == 1) return "A";
      if (seed % 3 == 2 && draw == 2) return "text" + std::to_string(pick(5));
      return "k" + std::to_string(pick(40));
    };
    commit(*db, [&](SingleFileDB& d) {
      ASSERT_TRUE(d.label_get_or_create("A"));
      for (int k = 1; k < 10 && seed == 6; ++k) {
        ASSERT_TRUE(d.label_get_or_create("k" + std::to_string(k)));
      }
    });
    for (int round = 0; round < 12; ++round) {
      commit(*db, [&](SingleFileDB& d) {
        for (int op = 0; op < 60; ++op) {
          const uint64_t kind = live.size() < 4 ? 0 : pick(8);
          if (kind <= 1) {
            // Mostly the next id up, as loads make them; sometimes one between.
            const uint64_t id = kind == 0 || live.empty() ? (live.empty() ? 1 : *live.rbegin() + 1 + pick(2))
                                                          : 1 + pick(*live.rbegin() + 5);
            if (live.contains(id)) {
              ASSERT_TRUE(d.tx_delete_node(id));
            }
            ASSERT_TRUE(d.tx_create_node_with_id(id, key()));
            live.insert(id);
          } else if (kind == 2) {
            const uint64_t id = any_live();
            ASSERT_TRUE(d.tx_delete_node(id));
            live.erase(id);
          } else if (kind <= 4) {
            const auto prop = static_cast<uint32_t>(1 + pick(3));
            if (pick(4) == 0) {
              ASSERT_TRUE(d.tx_delete_node_prop(any_live(), prop));
            } else {
              ASSERT_TRUE(d.tx_set_node_prop(any_live(), prop, value_of_kind(pick(50))));
            }
          } else if (kind == 5) {
            const auto label = static_cast<uint32_t>(1 + pick(3));
            if (pick(3) == 0) {
              ASSERT_TRUE(d.tx_remove_node_label(any_live(), label));
            } else {
              ASSERT_TRUE(d.tx_add_node_label(any_live(), label));
            }
          } else {
            ASSERT_TRUE(d.tx_add_edge(any_live(), static_cast<uint32_t>(1 + pick(2)), any_live()));
          }
        }
      });
      const Bytes by_node = live_image(*db, false);
      ASSERT_FALSE(by_node.empty());
      ASSERT_EQ(live_image(*db, true), by_node) << "round " << round;
      if (pick(3) == 0) {
        ASSERT_TRUE(db->checkpoint());
      }
      if (pick(5) == 0) {
        close_db(std::move(db));
        db = open_db(options(), name.c_str());
        ASSERT_TRUE(db);
      }
    }
  }
}

// The nodes pulled in ranges of ids, on a thread each, and joined give the
// bytes one range gives: over a stored snapshot and a delta of created,
// changed and deleted nodes (with and without keys, labels, properties of
// every kind, strings repeated across ranges), split evenly, at a range of
// one node, at empty ranges (between ids, past the last) and where the
// writer picks.
TEST_F(CollectTest, RangesOfNodesWriteWhatOneRangeWrites) {
  for (const uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string name = "ranges" + std::to_string(seed) + ".morvid";
    auto db = open_db(options(), name.c_str());
    ASSERT_TRUE(db);
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    std::set<uint64_t> live;
    const auto grow = [&](SingleFileDB& d, int ops) {
      for (int op = 0; op < ops; ++op) {
        const uint64_t kind = live.size() < 4 ? 0 : pick(6);
        if (kind == 0) {
          const uint64_t id = live.empty() ? 1 : (pick(4) == 0 ? 1 + pick(*live.rbegin()) : *live.rbegin() + 1 + pick(3));
          if (live.contains(id)) {
            ASSERT_TRUE(d.tx_delete_node(id));
          }
          std::optional<std::string> key;
          if (pick(3) != 0) key = pick(2) == 0 ? "k" + std::to_string(id) : "text" + std::to_string(pick(5));
          if (key && seed == 3) key = "k" + std::to_string(id);  // never repeated: numbered without lookups
          ASSERT_TRUE(d.tx_create_node_with_id(id, key));
          live.insert(id);
          continue;
        }
        const uint64_t id = *std::next(live.begin(), static_cast<long>(pick(live.size())));
        if (kind == 1) {
          ASSERT_TRUE(d.tx_delete_node(id));
          live.erase(id);
        } else if (kind <= 3) {
          ASSERT_TRUE(d.tx_set_node_prop(id, static_cast<uint32_t>(1 + pick(3)), value_of_kind(pick(50))));
        } else if (kind == 4) {
          ASSERT_TRUE(d.tx_add_node_label(id, static_cast<uint32_t>(1 + pick(3))));
        } else {
          const uint64_t to = *std::next(live.begin(), static_cast<long>(pick(live.size())));
          ASSERT_TRUE(d.tx_add_edge(id, static_cast<uint32_t>(1 + pick(2)), to));
        }
      }
    };
    commit(*db, [&](SingleFileDB& d) { grow(d, 400); });
    for (int round = 0; round < 4; ++round) {
      if (round > 0) {
        ASSERT_TRUE(db->checkpoint());
        commit(*db, [&](SingleFileDB& d) { grow(d, 80); });
      }
      const uint64_t first = *live.begin(), last = *live.rbegin(), mid = *std::next(live.begin(), static_cast<long>(live.size() / 2));
      const std::vector<std::vector<uint64_t>> splits = {
          {first + (last - first) / 3, first + 2 * (last - first) / 3},
          {mid, mid + 1},                          // a range of the one node `mid`
          {first, first + 1, last, last + 1},      // an empty first range, one node each at both ends
          {mid, mid + 1, mid + 2, mid + 3, mid + 4},
          {last + 10, last + 20},                  // empty ranges past the last node
          {2, 3, 5, 8, 13, 21, 34, 55, 89, 144},
      };
      for (const bool in_blocks : {true, false}) {
        SCOPED_TRACE("round " + std::to_string(round) + (in_blocks ? ", in blocks" : ", node by node"));
        const Bytes one = live_image(*db, in_blocks, std::vector<uint64_t>{});
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(live_image(*db, in_blocks), one);
        for (const auto& at : splits) {
          std::vector<uint64_t> ascending;
          for (const uint64_t id : at) {
            if (id > 0 && (ascending.empty() || id > ascending.back())) ascending.push_back(id);
          }
          EXPECT_EQ(live_image(*db, in_blocks, ascending), one) << "split at " << ascending.front();
        }
      }
    }
  }
}

// Edges pulled in ranges of source ids write, byte for byte, the snapshot
// one range gives: random graphs whose edges carry properties of every kind
// (strings repeated across ranges, vectors; on one seed none, so that edges
// go over as plain runs), over the delta alone, over a stored snapshot this
// process wrote and over one read back after a reopen, with edges, edge
// properties and nodes deleted; split evenly, at a range of one source, at
// a source without out-edges, at empty ranges (between ids, past the last)
// and into many tiny ranges.
TEST_F(CollectTest, RangesOfEdgesWriteWhatOneRangeWrites) {
  for (const uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const bool edge_props = seed != 3;
    const std::string name = "edge_ranges" + std::to_string(seed) + ".morvid";
    auto db = open_db(options(), name.c_str());
    ASSERT_TRUE(db);
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    std::set<uint64_t> live;
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> edges;
    const auto any_live = [&] { return *std::next(live.begin(), static_cast<long>(pick(live.size()))); };
    const auto any_edge = [&] { return *std::next(edges.begin(), static_cast<long>(pick(edges.size()))); };
    const auto drop_node = [&](SingleFileDB& d, uint64_t id) {
      ASSERT_TRUE(d.tx_delete_node(id));
      live.erase(id);
      std::erase_if(edges, [&](const auto& e) { return std::get<0>(e) == id || std::get<2>(e) == id; });
    };
    const auto grow = [&](SingleFileDB& d, int ops) {
      for (int op = 0; op < ops; ++op) {
        // Nodes are created three times as often as deleted: the graph grows.
        const uint64_t kind = live.size() < 8 ? 0 : pick(12);
        if (kind <= 2) {
          const uint64_t id = live.empty() ? 1 : (pick(4) == 0 ? 1 + pick(*live.rbegin()) : *live.rbegin() + 1 + pick(3));
          if (live.contains(id)) drop_node(d, id);
          ASSERT_TRUE(d.tx_create_node_with_id(id, pick(2) == 0 ? std::optional<std::string>("k" + std::to_string(id))
                                                                 : std::nullopt));
          live.insert(id);
        } else if (kind == 3) {
          drop_node(d, any_live());
        } else if (kind <= 7) {
          const std::tuple<uint64_t, uint32_t, uint64_t> e{any_live(), static_cast<uint32_t>(1 + pick(3)), any_live()};
          if (edges.insert(e).second) {
            ASSERT_TRUE(d.tx_add_edge(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
          }
        } else if (edges.empty()) {
          continue;
        } else if (kind == 8) {
          const auto [src, etype, dst] = any_edge();
          ASSERT_TRUE(d.tx_delete_edge(src, etype, dst));
          edges.erase({src, etype, dst});
        } else if (edge_props && kind <= 10) {
          const auto [src, etype, dst] = any_edge();
          ASSERT_TRUE(d.tx_set_edge_prop(src, etype, dst, static_cast<uint32_t>(1 + pick(3)), value_of_kind(pick(50))));
        } else if (edge_props) {
          const auto [src, etype, dst] = any_edge();
          ASSERT_TRUE(d.tx_delete_edge_prop(src, etype, dst, static_cast<uint32_t>(1 + pick(3))));
        }
      }
    };
    commit(*db, [&](SingleFileDB& d) { grow(d, 600); });
    for (int round = 0; round < 4; ++round) {
      if (round > 0) {
        ASSERT_TRUE(db->checkpoint());
        if (round == 2) {
          close_db(std::move(db));
          db = open_db(options(), name.c_str());
          ASSERT_TRUE(db);
        }
        commit(*db, [&](SingleFileDB& d) { grow(d, 40); });
      }
      const uint64_t first = *live.begin(), last = *live.rbegin();
      const uint64_t mid = *std::next(live.begin(), static_cast<long>(live.size() / 2));
      // A live node without out-edges, and one with some.
      uint64_t bare = first, busy = std::get<0>(*edges.begin());
      for (const uint64_t id : live) {
        const auto at = edges.lower_bound({id, 0, 0});
        if (at == edges.end() || std::get<0>(*at) != id) {
          bare = id;
          break;
        }
      }
      std::vector<uint64_t> tiny;
      for (uint64_t id = first + 1; id < first + 40; ++id) tiny.push_back(id);
      const std::vector<std::vector<uint64_t>> splits = {
          {first + (last - first) / 3, first + 2 * (last - first) / 3},
          {busy, busy + 1},                      // a range of the one source `busy`
          {bare, bare + 1},                      // a range of a source without out-edges
          {mid, bare},                           // split at a source without out-edges
          {first, first + 1, last, last + 1},    // an empty first range, one source each at both ends
          {last + 10, last + 20},                // empty ranges past the last node
          tiny,                                  // many ranges of a source or none
          {2, 3, 5, 8, 13, 21, 34, 55, 89, 144},
      };
      for (const bool in_blocks : {true, false}) {
        SCOPED_TRACE("round " + std::to_string(round) + (in_blocks ? ", in blocks" : ", edge by edge"));
        const Bytes one = live_image(*db, in_blocks, std::nullopt, std::vector<uint64_t>{});
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(live_image(*db, in_blocks), one);
        for (const auto& at : splits) {
          std::vector<uint64_t> ascending;
          for (const uint64_t id : at) {
            if (id > 0 && (ascending.empty() || id > ascending.back())) ascending.push_back(id);
          }
          EXPECT_EQ(live_image(*db, in_blocks, std::nullopt, ascending), one) << "split at " << ascending.front();
          // With the nodes pulled in ranges of their own.
          EXPECT_EQ(live_image(*db, in_blocks, ascending, ascending), one) << "both split at " << ascending.front();
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvid
