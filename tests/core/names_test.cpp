/*
 * Tests the per-kind name dictionaries. get_or_create hands out ids from 1 upward, one counter per
 * kind, and passes each new name to a LogDefine callback before the id counts as taken. insert and
 * raise_next_id stand for log replay and snapshot tables: they push the counter past ids already
 * in use. Other tests cover concurrent creators and the encoded WAL frames of one define.
 */
#include "core/names.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/wal/define_name.h"
#include "core/wal/payload.h"

namespace morvid {
namespace {

// One captured LogDefine call, so a test can check the kind, id and name of each define in the
// order they were logged.
struct Logged {
  NameKind kind;
  uint32_t id;
  std::string name;
};

TEST(Names, GetOrCreateHandsOutIdsFromOnePerKind) {
  NameDictionaries names;
  std::vector<Logged> log;
  // Records every define and succeeds, so each newly drawn id shows up in log.
  LogDefine record = [&](NameKind k, uint32_t id, std::string_view n) -> Status {
    log.push_back({k, id, std::string(n)});
    return {};
  };
  EXPECT_EQ(names.labels.get_or_create("a", &record), 1u);
  EXPECT_EQ(names.labels.get_or_create("b", &record), 2u);
  EXPECT_EQ(names.labels.get_or_create("a", &record), 1u);  // found: nothing drawn or logged
  EXPECT_EQ(names.labels.get_or_create("A", &record), 3u);  // byte-for-byte names
  // A snapshot's name table cannot hold the empty name: refused, nothing drawn or logged.
  EXPECT_EQ(names.labels.get_or_create("", &record).error().message(),
            "Invalid schema: label name must not be empty");
  EXPECT_EQ(names.etypes.define(1, "", &record).error().message(),
            "Invalid schema: edge type name must not be empty");
  EXPECT_EQ(names.etypes.get_or_create("a", &record), 1u);  // kinds are independent
  // 4, because labels drew 1, 2 and 3. The edge type "a" drew from its own counter and left the
  // label counter alone.
  EXPECT_EQ(names.labels.next_id(), 4u);
  // The four defines are "a", "b" and "A" as labels, then "a" as an edge type. The repeated "a"
  // and the refused empty names log nothing.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].kind, NameKind::Label);
  EXPECT_EQ(log[1].id, 2u);
  EXPECT_EQ(log[1].name, "b");
  EXPECT_EQ(log[3].kind, NameKind::Etype);

  EXPECT_EQ(names.labels.id_of("b"), 2u);
  EXPECT_EQ(names.labels.name_of(3), "A");
  EXPECT_FALSE(names.labels.id_of("c"));
  // Id 0 never names anything.
  EXPECT_FALSE(names.labels.name_of(0));
  EXPECT_FALSE(names.labels.name_of(99));
  EXPECT_FALSE(names.propkeys.id_of("a"));
}

TEST(Names, ANameWhoseDefineCannotBeLoggedIsNotCreated) {
  NameDictionary labels(NameKind::Label);
  bool full = true;
  int calls = 0;
  // Fails with WalBufferFull while full is set, and counts every call.
  LogDefine record = [&](NameKind, uint32_t, std::string_view) -> Status {
    ++calls;
    if (full) return fail(DbError::Kind::WalBufferFull);
    return {};
  };
  auto r = labels.get_or_create("x", &record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WAL buffer full: checkpoint required before continuing writes (roll back the transaction, then commit in smaller transactions or create the database with a larger wal_size)");
  EXPECT_FALSE(labels.id_of("x"));
  // Because the define could not be logged, the next name still gets id 1, as "y" shows below.
  EXPECT_EQ(labels.next_id(), 1u);  // the id was not consumed
  full = false;
  EXPECT_EQ(labels.get_or_create("y", &record), 1u);
  // Two calls: the failed "x" and the successful "y".
  EXPECT_EQ(calls, 2);
}

TEST(Names, WithoutALogNamesStayInMemory) {
  NameDictionary keys(NameKind::Propkey);
  // With a null log, the name is created and can be looked up, and no define is logged.
  EXPECT_EQ(keys.get_or_create("w", nullptr), 1u);
  EXPECT_EQ(keys.id_of("w"), 1u);
}

TEST(Names, ReplayAndSnapshotTablesRaiseTheCounterPastEveryId) {
  NameDictionary labels(NameKind::Label);
  labels.insert(7, "seven");
  labels.insert(3, "three");  // lower ids leave the counter alone
  labels.insert(0, "zero");   // id 0 is never a name
  // 8 is one past the largest inserted id, 7. Inserting 3 does not lower the counter, and id 0 was
  // never stored.
  EXPECT_EQ(labels.next_id(), 8u);
  EXPECT_FALSE(labels.id_of("zero"));
  // The counter rises to 12. The later raise to 4 leaves it at 12, so "new" gets id 12.
  labels.raise_next_id(12);  // a snapshot table of 11 slots
  labels.raise_next_id(4);
  EXPECT_EQ(labels.get_or_create("new", nullptr), 12u);
  EXPECT_EQ(labels.get_or_create("three", nullptr), 3u);
  auto all = labels.entries();
  // The entries come back ascending by id: 3, 7, 12. "zero" is not among them.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::pair<uint32_t, std::string>{3, "three"}));
  EXPECT_EQ(all[2], (std::pair<uint32_t, std::string>{12, "new"}));
  // A table naming the largest id leaves no id for a new name: the input's
  // limit, not a fault of the dictionary.
  labels.insert(UINT32_MAX, "last");
  EXPECT_EQ(labels.get_or_create("more", nullptr).error().message(), "Invalid schema: name id space exhausted");
  // Lookups of existing names still work after the id space is exhausted.
  EXPECT_EQ(labels.get_or_create("last", nullptr), UINT32_MAX);
}

TEST(Names, RacingCreatorsGetOneIdPerName) {
  NameDictionary etypes(NameKind::Etype);
  std::atomic<int> logged{0};
  LogDefine record = [&](NameKind, uint32_t, std::string_view) -> Status {
    logged.fetch_add(1);
    return {};
  };
  constexpr int kThreads = 8, kNames = 200;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread creates the same 200 names in the same order. value() gives each id and
      // aborts the test on an error.
      for (int i = 0; i < kNames; ++i) seen[t].push_back(etypes.get_or_create("n" + std::to_string(i), &record).value());
    });
  }
  for (auto& th : threads) th.join();
  // All threads agree on each name's id. The 200 ids are distinct, each name is logged once, and
  // the counter ends at 201.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(std::set<uint32_t>(seen[0].begin(), seen[0].end()).size(), size_t{kNames});
  EXPECT_EQ(logged.load(), kNames);
  EXPECT_EQ(etypes.next_id(), uint64_t{kNames} + 1);
}

TEST(Names, DefineGroupIsACommittedGroupOfItsOwn) {
  for (NameKind kind : {NameKind::Label, NameKind::Etype, NameKind::Propkey}) {
    // Encodes transaction 7 defining id 1 as "Person".
    Bytes group = encode_define_group(kind, 7, 1, "Person").value();
    auto frames = scan_wal_frames(group, 0, group.size());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].record_type, 1);
    EXPECT_EQ(frames[1].record_type, static_cast<uint8_t>(define_record_type(kind)));
    EXPECT_EQ(name_kind_of_define(frames[1].record_type), kind);
    EXPECT_EQ(frames[2].record_type, 2);
    // All three frames carry the group's transaction id.
    for (const auto& f : frames) EXPECT_EQ(f.txid, 7u);
    auto d = decode_define_name_payload(frames[1].payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, 1u);
    EXPECT_EQ(d->name, "Person");
  }
  // A record type that is not a define maps to no kind.
  EXPECT_FALSE(name_kind_of_define(31));
}

}  // namespace
}  // namespace morvid
