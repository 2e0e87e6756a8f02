#include <gtest/gtest.h>

#include <grpc/event_engine/event_engine.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/push/grpc/push_event_engine.h"
#include "platform/thread_id.h"

namespace morvid {
namespace {

using grpc_event_engine::experimental::EventEngine;
using namespace std::chrono_literals;

std::shared_ptr<EventEngine> push_engine() {
  use_push_event_engine();
  return std::shared_ptr<EventEngine>(grpc_event_engine::experimental::CreateEventEngine());
}

// Records the order tasks ran in, and on which thread.
struct Log {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int id) {
    std::lock_guard lock(mutex);
    order.push_back(id);
    threads.push_back(std::this_thread::get_id());
  }
};

struct ClosureOf final : EventEngine::Closure {
  ClosureOf(Log* to, int closure_id) : log(to), id(closure_id) {}
  void Run() override { log->add(id); }
  Log* log;
  int id;
};

TEST(PushEventEngine, TimersRunInDueOrderOnOneThreadAndCancelledOnesNever) {
  struct Case {
    const char* name;
    std::vector<int> delays_ms;  // a timer per entry, its id the index
    std::vector<int> cancelled;  // ids cancelled right after scheduling
    std::vector<int> ran;        // the ids that run, in order
  };
  const Case cases[] = {
      {"due order, not scheduling order", {30, 10, 20}, {}, {1, 2, 0}},
      {"equal times keep scheduling order", {5, 5, 5}, {}, {0, 1, 2}},
      {"a cancelled timer never runs", {10, 20, 30}, {1}, {0, 2}},
      {"every timer cancelled", {10, 20}, {0, 1}, {}},
      {"a negative wait runs at once", {-5, 15}, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    std::vector<std::unique_ptr<ClosureOf>> closures;
    {
      std::shared_ptr<EventEngine> engine = push_engine();
      std::vector<EventEngine::TaskHandle> handles;
      for (size_t i = 0; i < c.delays_ms.size(); ++i) {
        const int id = static_cast<int>(i);
        if (i % 2 == 0) {
          handles.push_back(engine->RunAfter(std::chrono::milliseconds(c.delays_ms[i]), [&log, id] { log.add(id); }));
        } else {
          closures.push_back(std::make_unique<ClosureOf>(&log, id));
          handles.push_back(engine->RunAfter(std::chrono::milliseconds(c.delays_ms[i]), closures.back().get()));
        }
      }
      for (int id : c.cancelled) EXPECT_TRUE(engine->Cancel(handles[id])) << id;
      for (int id : c.cancelled) EXPECT_FALSE(engine->Cancel(handles[id])) << "twice " << id;
      const auto end = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        {
          std::lock_guard lock(log.mutex);
          if (log.order.size() >= c.ran.size() || std::chrono::steady_clock::now() > end) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(50ms);  // nothing more runs
      // A timer that already ran can no longer be cancelled.
      for (size_t i = 0; i < handles.size(); ++i) {
        if (std::find(c.cancelled.begin(), c.cancelled.end(), static_cast<int>(i)) == c.cancelled.end()) {
          EXPECT_FALSE(engine->Cancel(handles[i])) << i;
        }
      }
    }
    EXPECT_EQ(log.order, c.ran);
    for (const std::thread::id& t : log.threads) {
      EXPECT_NE(t, std::this_thread::get_id());
      EXPECT_EQ(t, log.threads.front());
    }
  }
}

TEST(PushEventEngine, RunsTasksOnItsThreadAndFreesWhatTheyHold) {
  std::shared_ptr<EventEngine> engine = push_engine();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<bool> on_worker;
  engine->Run([&, keep = std::move(held)] { on_worker.set_value(engine->IsWorkerThread()); });
  EXPECT_TRUE(on_worker.get_future().get());
  EXPECT_FALSE(engine->IsWorkerThread());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired()) << "a task that ran is destroyed";

  // A cancelled task is destroyed too, and a far timer pending when the
  // engine goes is dropped without running.
  auto cancelled = std::make_shared<int>(1);
  auto pending = std::make_shared<int>(2);
  std::weak_ptr<int> watch_cancelled = cancelled, watch_pending = pending;
  std::atomic<int> runs = 0;
  const auto handle = engine->RunAfter(1h, [&runs, keep = std::move(cancelled)] { ++runs; });
  engine->RunAfter(std::chrono::hours(1'000'000), [&runs, keep = std::move(pending)] { ++runs; });
  EXPECT_TRUE(engine->Cancel(handle));
  EXPECT_TRUE(watch_cancelled.expired());
  EXPECT_FALSE(watch_pending.expired());
  engine.reset();
  EXPECT_TRUE(watch_pending.expired());
  EXPECT_EQ(runs, 0);
}

TEST(PushEventEngine, DroppedTimersNeverRunFreeWhatTheyHoldAndReadAsCancelled) {
  struct Case {
    const char* name;
    bool made_after_mark;  // the engine is one of the push's
    bool dropped;
  };
  const Case cases[] = {
      {"an engine of the push", true, true},
      {"an engine made before the push keeps its timers", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t mark = push_engines_mark();
    std::shared_ptr<EventEngine> engine = push_engine();
    if (!c.made_after_mark) mark = push_engines_mark();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<int> runs = 0;
    const auto handle = engine->RunAfter(1h, [&runs, keep = std::move(held)] { ++runs; });
    drop_pending_push_timers(mark);
    EXPECT_EQ(watch.expired(), c.dropped);
    // Whether dropped or still pending, the timer has not run and gRPC's
    // cancel of it succeeds (a false answer would have it wait for a run).
    EXPECT_TRUE(engine->Cancel(handle));
    EXPECT_FALSE(engine->Cancel(handle)) << "cancelled once";
    EXPECT_TRUE(watch.expired());
    // The engine goes on serving timers after a drop.
    std::promise<void> later;
    engine->RunAfter(1ms, [&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    engine.reset();
    EXPECT_EQ(runs, 0);
  }
}

TEST(PushEventEngine, ThreadStartsWithWorkAndEndsWithTheEngine) {
  const size_t before = process_thread_count();
  // A thread that ended may still be listed for a moment: the kernel wakes
  // whoever joins it before it takes the thread's entry away.
  const auto count_once_ended = [before] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (process_thread_count() > before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    return process_thread_count();
  };
  std::shared_ptr<EventEngine> engine = push_engine();
  EXPECT_EQ(process_thread_count(), before) << "no work yet, no thread";
  std::promise<void> ran;
  engine->Run([&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_EQ(process_thread_count(), before + 1);
  engine.reset();
  EXPECT_EQ(count_once_ended(), before) << "joined when the engine goes";

  // Dropped by one of its own tasks, the engine cannot join its thread: the
  // thread finishes the task and ends on its own.
  engine = push_engine();
  std::promise<void> dropped;
  EventEngine* raw = engine.get();
  raw->Run([&dropped, self = std::move(engine)]() mutable {
    self.reset();
    dropped.set_value();
  });
  dropped.get_future().get();
  EXPECT_EQ(count_once_ended(), before);
}

// gRPC 1.51 connects and resolves through its own I/O layer; should it ever
// ask the engine, the push fails with a status instead of a crash.
TEST(PushEventEngine, RefusesNetworkWorkWithAStatus) {
  struct NoConfig final : grpc_event_engine::experimental::EndpointConfig {
    absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
    absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
  };
  std::shared_ptr<EventEngine> engine = push_engine();
  std::promise<absl::Status> connected, resolved;
  engine->Connect([&](absl::StatusOr<std::unique_ptr<EventEngine::Endpoint>> r) { connected.set_value(r.status()); },
                  EventEngine::ResolvedAddress(), NoConfig(), {}, 1s);
  engine->GetDNSResolver({})->LookupHostname(
      [&](absl::StatusOr<std::vector<EventEngine::ResolvedAddress>> r) { resolved.set_value(r.status()); },
      "localhost", "80", 1s);
  EXPECT_EQ(connected.get_future().get().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(resolved.get_future().get().code(), absl::StatusCode::kUnimplemented);
  EXPECT_FALSE(engine->CreateListener(nullptr, nullptr, NoConfig(), nullptr).ok());
}

}  // namespace
}  // namespace morvid
