// The log's gate: its shared and exclusive sides, the preference for the
// exclusive one, entries nested on one thread, and the waits' ends (Ctrl-C,
// close).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/db/log_gate.h"
#include "interrupting_hooks.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

using namespace std::chrono_literals;

// Until `done()`, failing the test (rather than hanging it) after a long while.
void until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "waited for a minute";
    std::this_thread::yield();
  }
}

// A moment for a thread that could wrongly get on to do so.
void let_others_run() { std::this_thread::sleep_for(30ms); }

TEST(LogGateTest, AClaimWaitsForTheEntriesInAndNewEntriesWaitBehindIt) {
  LogGate gate;
  SharedPass first(gate);
  ASSERT_TRUE(first.enter());
  EXPECT_FALSE(first.waited());

  std::atomic<int> alone{0};  // 1: the exclusive side is in; 2: it may leave
  std::thread exclusive([&] {
    ExclusivePass pass(gate);
    ASSERT_TRUE(pass.enter());
    EXPECT_EQ(gate.shared_entries(), 0u);
    alone = 1;
    while (alone.load() != 2) std::this_thread::yield();
  });
  until([&] { return gate.exclusive_claimed(); });
  std::atomic<bool> late_in{false};
  std::thread late([&] {
    SharedPass pass(gate);
    ASSERT_TRUE(pass.enter());
    EXPECT_TRUE(pass.waited());
    late_in = true;
  });
  let_others_run();
  EXPECT_EQ(alone.load(), 0);  // the first entry is still in
  EXPECT_FALSE(late_in.load());  // a claim waits: nobody new gets in

  first.leave();
  until([&] { return alone.load() == 1; });
  let_others_run();
  EXPECT_FALSE(late_in.load());
  alone = 2;
  exclusive.join();
  late.join();
  EXPECT_TRUE(late_in.load());
  EXPECT_FALSE(gate.exclusive_claimed());
  EXPECT_EQ(gate.shared_entries(), 0u);
}

TEST(LogGateTest, AThreadEntersAGateItHoldsAgainButNeverAloneFromItsSharedSide) {
  LogGate gate;
  {
    SharedPass outer(gate);
    ASSERT_TRUE(outer.enter());
    std::thread claimer([&] {
      ExclusivePass pass(gate);
      EXPECT_TRUE(pass.enter());
    });
    until([&] { return gate.exclusive_claimed(); });
    // The claim waits for this thread, which must not wait for the claim.
    SharedPass inner(gate);
    ASSERT_TRUE(inner.enter());
    EXPECT_FALSE(inner.waited());
    EXPECT_EQ(gate.shared_entries(), 1u);
    inner.leave();
    ExclusivePass alone(gate);
    const Status refused = alone.enter();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DbError::Kind::Internal);
    EXPECT_TRUE(gate.held_here());
    outer.leave();
    claimer.join();
  }
  EXPECT_FALSE(gate.held_here());

  ExclusivePass outer(gate);
  ASSERT_TRUE(outer.enter());
  {
    ExclusivePass inner(gate);
    ASSERT_TRUE(inner.enter());
    SharedPass write(gate);
    ASSERT_TRUE(write.enter());
    EXPECT_EQ(gate.shared_entries(), 0u);
  }
  EXPECT_TRUE(gate.exclusive_claimed());  // the inner passes released nothing
  outer.leave();
  EXPECT_FALSE(gate.exclusive_claimed());
  EXPECT_FALSE(gate.held_here());
}

TEST(LogGateTest, AnAutomaticEntryFindingTheGateTakenWaitsForItsEndAndStaysOut) {
  LogGate gate;
  ExclusivePass holder(gate);
  ASSERT_TRUE(holder.enter());
  std::atomic<int> outcome{-1};
  std::thread automatic([&] {
    ExclusivePass pass(gate);
    const Result<bool> entered = pass.enter_unless_taken();
    ASSERT_TRUE(entered);
    outcome = *entered ? 1 : 0;
    EXPECT_EQ(pass.held(), *entered);
  });
  let_others_run();
  EXPECT_EQ(outcome.load(), -1);
  holder.leave();
  automatic.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(gate.exclusive_claimed());

  ExclusivePass free_gate(gate);
  const Result<bool> entered = free_gate.enter_unless_taken();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(*entered);
}

// Every wait at the gate, made inside long work that let the runtime lock
// go: it asks the outermost region, enters no region of its own, and ends
// on Ctrl-C having entered nothing (a claim cut short is taken back).
TEST(LogGateTest, CtrlCEndsEveryWaitAndLeavesNothingEntered) {
  struct Case {
    const char* name;
    bool exclusive_holds;  // what stands in the way: the exclusive side, or a shared entry
    std::function<Status(LogGate&)> wait;
  };
  const std::vector<Case> cases = {
      {"shared entry", true, [](LogGate& g) { return SharedPass(g).enter(); }},
      {"exclusive after another", true, [](LogGate& g) { return ExclusivePass(g).enter(); }},
      {"exclusive after an entry", false, [](LogGate& g) { return ExclusivePass(g).enter(); }},
      {"automatic after an entry", false,
       [](LogGate& g) -> Status {
         MORVID_TRY(ExclusivePass(g).enter_unless_taken());
         return {};
       }},
      {"end of the exclusive side", true,
       [](LogGate& g) -> Status {
         if (const GateStatus s = g.wait_exclusive_over(); s != GateStatus::Ok) return fail(gate_error(s));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogGate gate;
    Status waited;
    std::thread other([&] {
      ExclusivePass holder(gate);
      SharedPass entry(gate);
      ASSERT_TRUE(c.exclusive_holds ? holder.enter() : entry.enter());
      std::thread waiter([&] {
        InterruptingHooks hooks(1);
        BlockingRegion work;
        waited = c.wait(gate);
        EXPECT_EQ(hooks.regions(), 1);
      });
      waiter.join();
    });
    other.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(is_interrupted_wait_error(waited.error())) << waited.error().message();
    EXPECT_TRUE(ended_at_gate(waited.error()));
    EXPECT_FALSE(gate.exclusive_claimed());
    EXPECT_EQ(gate.shared_entries(), 0u);
    SharedPass after(gate);
    EXPECT_TRUE(after.try_enter());
  }
}

TEST(LogGateTest, CloseWaitsForTheEntriesInThenEndsEveryWaitAndEntry) {
  LogGate gate;
  SharedPass in(gate);
  ASSERT_TRUE(in.enter());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  until([&] { return gate.exclusive_claimed(); });
  Status late;
  std::thread waiter([&] { late = SharedPass(gate).enter(); });
  let_others_run();
  EXPECT_FALSE(closed.load());
  in.leave();
  closer.join();
  waiter.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Database is closed");
  EXPECT_TRUE(ended_at_gate(late.error()));

  const Status shared = SharedPass(gate).enter();
  const Status exclusive = ExclusivePass(gate).enter();
  for (const Status& st : {shared, exclusive}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), DbError::Kind::Closed);
  }
  EXPECT_FALSE(SharedPass(gate).try_enter());
  EXPECT_EQ(gate.wait_exclusive_over(), GateStatus::Closed);
  gate.close();  // again: nothing to wait for
}

}  // namespace
}  // namespace morvid
