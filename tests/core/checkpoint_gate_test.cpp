// An automatic checkpoint runs while other threads go on, with no runtime
// lock of an embedding program to keep them still: what would write the log
// meanwhile (a write of an open transaction, a begin, a commit, a new name)
// waits at the log's gate until the checkpoint is done, a rollback leaves
// out its record, and the checkpoint carries the open transactions over
// instead of refusing for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/log_gate.h"
#include "core/header.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/single_file/db_internal.h"
#include "interrupting_hooks.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

using namespace std::chrono_literals;

// Hooks whose transactions keep no copy of their records: a checkpoint
// carrying one over reads its records back from the log.
class RecordsInLogOnly final : public EngineHooks {
 public:
  bool reads_commit_records() const override { return false; }
};

class CheckpointGateTest : public SingleFileTest {
 protected:
  uint64_t generation(const char* name) {
    const Bytes file = file_bytes(path(name));
    auto h = parse_header(ByteSpan(file).first(4096));
    return h ? h->snapshot_generation : ~0ull;
  }
};

// What a call did, its value dropped.
template <typename T>
Status done(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A thread of its own: `open` (a transaction, say) before the checkpoint,
// `work` once told to go, while the checkpoint holds the gate, and `finish`
// (its commit) once told again: a transaction is its thread's.
struct Actor {
  std::function<Status()> open, work, finish;
  std::atomic<int> step{0};  // 1 opened, 2 go, 3 worked, 4 go on, 5 finished
  Status result;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      const auto run = [&](const std::function<Status()>& f) {
        if (f && result) result = f();
      };
      run(open);
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      run(work);
      step = 3;
      while (step.load() != 4) std::this_thread::yield();
      run(finish);
      step = 5;
    });
  }
  void wait_for(int s) {
    while (step.load() < s) std::this_thread::yield();
  }
};

TEST_F(CheckpointGateTest, WhatWouldWriteTheLogWaitsForAnAutomaticCheckpointWhichCarriesOpenTransactions) {
  for (const bool background : {false, true}) {
    for (const bool copies : {true, false}) {
      const std::string name = std::string(background ? "background" : "blocking") + (copies ? "-copies" : "-log");
      SCOPED_TRACE(name);
      const std::string file = name + ".morvid";
      SingleFileOpenOptions o = small_options();
      o.wal_size = 1 << 20;
      o.auto_checkpoint = false;  // run below, by hand
      o.background_checkpoint = background;
      std::shared_ptr<EngineHooks> hooks;
      if (!copies) hooks = std::make_shared<RecordsInLogOnly>();
      auto opened = SingleFileDB::open(path(file.c_str()), o, hooks);
      ASSERT_TRUE(opened) << opened.error().message();
      std::unique_ptr<SingleFileDB> db = std::move(*opened);
      SingleFileDB& d = *db;  // until the reopen below
      ASSERT_TRUE(commit_one_node(d, "first"));  // node 1
      const uint32_t label = *d.label_get_or_create("known");

      const std::function<Status()> begin = [&] { return done(d.begin_tx(false, false)); };
      const std::function<Status()> commit = [&] { return done(d.commit_tx()); };
      const auto one_node = [&](uint64_t id) -> std::function<Status()> {
        return [&d, id] { return done(d.tx_create_node_with_id(id, std::nullopt)); };
      };
      const auto then = [](std::function<Status()> a, std::function<Status()> b) {
        return [a, b]() -> Status {
          MORVID_TRY(a());
          return b();
        };
      };
      // Each opens a transaction (and writes in it) before the checkpoint,
      // does its part while the checkpoint holds the gate, and commits after.
      Actor writer{then(begin, one_node(10)),
                   [&]() -> Status {
                     MORVID_TRY(d.tx_set_node_prop(10, 1, PropertyValue::integer(7)));
                     std::vector<std::pair<uint32_t, PropertyValue>> props{{2, PropertyValue::string("x")},
                                                                           {3, PropertyValue::vector({1, 2})}};
                     MORVID_TRY(d.tx_set_node_props(10, props));
                     MORVID_TRY(d.tx_add_node_label(10, label));
                     return d.tx_add_edges_batch(std::vector<EdgeKey>{{10, 1, 1}});
                   },
                   commit};
      Actor committer{then(begin, one_node(20)), commit, nullptr};
      Actor beginner{nullptr, then(begin, one_node(30)), commit};
      Actor namer{nullptr, [&] { return done(d.label_get_or_create("late")); }, nullptr};
      Actor roller{then(begin, one_node(40)), [&] { return d.rollback_tx(); }, nullptr};
      std::vector<Actor*> actors{&writer, &committer, &beginner, &namer, &roller};
      for (Actor* a : actors) a->start();
      for (Actor* a : actors) {
        a->wait_for(1);
        ASSERT_TRUE(a->result) << a->result.error().message();
      }

      constexpr int kCheckpointer = 1;
      Status checkpointed;
      {
        HeldPoints points;
        points.hold("checkpoint.written", kCheckpointer);
        std::thread checkpointer([&] {
          HeldPoints::who = kCheckpointer;
          checkpointed = run_automatic_checkpoint(db_state(d));
        });
        points.wait_passed("checkpoint.written", kCheckpointer);
        // The snapshot is written; the switch has not come yet.
        for (Actor* a : actors) a->step = 2;
        roller.wait_for(3);  // a rollback does not wait
        std::this_thread::sleep_for(30ms);  // for those that could wrongly get on
        for (Actor* a : {&writer, &committer, &beginner, &namer}) EXPECT_EQ(a->step.load(), 2);
        points.release("checkpoint.written", kCheckpointer);
        checkpointer.join();
      }
      ASSERT_TRUE(checkpointed) << checkpointed.error().message();
      EXPECT_EQ(generation(file.c_str()), 1u);
      for (Actor* a : actors) {
        a->wait_for(3);
        a->step = 4;
        a->thread.join();
        EXPECT_TRUE(a->result) << a->result.error().message();
      }

      for (int pass = 0; pass < 2; ++pass) {  // as committed, then as reopened
        SCOPED_TRACE(pass == 0 ? "committed" : "reopened");
        for (const uint64_t id : {1, 10, 20, 30}) EXPECT_TRUE(db->tx_node_exists(id)) << id;
        EXPECT_FALSE(db->tx_node_exists(40));
        EXPECT_EQ(db->tx_get_node_prop(10, 1), PropertyValue::integer(7));
        EXPECT_EQ(db->tx_get_node_prop(10, 2), PropertyValue::string("x"));
        EXPECT_TRUE(db->tx_has_node_vector(10, 3));
        EXPECT_TRUE(db->tx_node_has_label(10, label));
        EXPECT_TRUE(db->tx_edge_exists(10, 1, 1));
        EXPECT_TRUE(db->label_id_by_name("late"));
        if (pass == 1) break;
        close_db(std::move(db));
        auto reopened = SingleFileDB::open(path(file.c_str()), o, hooks);
        ASSERT_TRUE(reopened) << reopened.error().message();
        db = std::move(*reopened);
      }
      close_db(std::move(db));
    }
  }
}

}  // namespace
}  // namespace morvid
