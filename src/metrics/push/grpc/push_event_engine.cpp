#include "metrics/push/grpc/push_event_engine.h"

#include <grpc/event_engine/event_engine.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace morvid {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;
using Task = absl::AnyInvocable<void()>;
using SteadyClock = std::chrono::steady_clock;

// The engine serves timers and closures only: gRPC 1.51 connects, listens
// and resolves names through its own I/O layer.
constexpr const char* kNoNetwork = "the push's event engine does no network I/O";

std::atomic<size_t> live_threads{0};

// The tasks of one engine and the thread that runs them, started with the
// first task. Shared with that thread: an engine dropped by a task running
// on the thread itself cannot join it, and the thread then finishes on its
// own with the queue it still holds.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  explicit TaskQueue(uint64_t serial) : serial_(serial) {}

  uint64_t serial() const { return serial_; }

  // A task given after stop() is never run (gRPC gives none: it lets an
  // engine go only once it has nothing more for it). The thread is woken
  // under the lock: once the lock is let go the task may run and drop the
  // engine, and with it this queue, before a later wake would be done.
  void post(Task task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    start_locked();
    ready_.push_back(std::move(task));
    wake_.notify_one();
  }

  EventEngine::TaskHandle post_after(EventEngine::Duration when, Task task) {
    // A wait beyond any real one is capped rather than overflowing the clock.
    constexpr EventEngine::Duration kLongest = std::chrono::hours(24 * 365);
    const auto due = SteadyClock::now() + std::clamp(when, EventEngine::Duration::zero(), kLongest);
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    if (stopping_) return {{static_cast<intptr_t>(id), tag()}};
    start_locked();
    timers_.emplace(id, Timer{due, std::move(task)});
    due_.emplace(due, id);
    wake_.notify_one();  // under the lock, as in post()
    return {{static_cast<intptr_t>(id), tag()}};
  }

  // True when the timer had not become due: it will not run.
  bool cancel(EventEngine::TaskHandle handle) {
    if (handle.keys[1] != tag()) return false;
    Task cancelled;
    {
      std::lock_guard lock(mutex_);
      const auto id = static_cast<uint64_t>(handle.keys[0]);
      if (dropped_.erase(id) != 0) return true;
      auto it = timers_.find(id);
      if (it == timers_.end()) return false;
      due_.erase({it->second.due, it->first});
      cancelled = std::move(it->second.task);
      timers_.erase(it);
    }
    // Destroyed outside the lock: what it holds may schedule more work.
    return true;
  }

  // Every pending timer is dropped: it never runs, and a later cancel of it
  // succeeds, as it would have before.
  void drop_timers() {
    std::vector<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, timer] : timers_) {
        dropped.push_back(std::move(timer.task));
        dropped_.insert(id);
      }
      timers_.clear();
      due_.clear();
    }
    // Destroyed outside the lock: what they hold may schedule more work.
  }

  bool on_worker() {
    std::lock_guard lock(mutex_);
    return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
  }

  // Lets the thread finish what is ready and end; joins it unless called on it.
  void stop() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      worker = std::move(worker_);
    }
    wake_.notify_one();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

 private:
  struct Timer {
    SteadyClock::time_point due;
    Task task;
  };

  intptr_t tag() const { return reinterpret_cast<intptr_t>(this); }

  void start_locked() {
    if (worker_.joinable()) return;
    live_threads.fetch_add(1);
    worker_ = std::thread([self = shared_from_this()]() mutable {
      self->run();
      self.reset();  // the queue, and what its tasks held, go before the count says the thread is done
      live_threads.fetch_sub(1);
    });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = SteadyClock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        auto it = timers_.find(due_.begin()->second);
        ready_.push_back(std::move(it->second.task));
        timers_.erase(it);
        due_.erase(due_.begin());
      }
      if (!ready_.empty()) {
        Task task = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      if (due_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: a cancel while this waits erases the entry it was read from.
        const SteadyClock::time_point next = due_.begin()->first;
        wake_.wait_until(lock, next);
      }
    }
    // Timers still pending when gRPC let the engine go never become due.
    std::vector<Task> left;
    for (auto& [id, timer] : timers_) left.push_back(std::move(timer.task));
    timers_.clear();
    due_.clear();
    lock.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::map<uint64_t, Timer> timers_;
  std::set<std::pair<SteadyClock::time_point, uint64_t>> due_;
  std::set<uint64_t> dropped_;  // timers dropped before gRPC cancelled them
  uint64_t next_id_ = 1;
  const uint64_t serial_;
  bool stopping_ = false;
  std::thread worker_;
};

// Name lookups fail, each reported on the engine's thread as the interface
// asks; gRPC 1.51 resolves through its own resolvers and never asks.
class NoDnsResolver final : public EventEngine::DNSResolver {
 public:
  explicit NoDnsResolver(std::shared_ptr<TaskQueue> queue) : queue_(std::move(queue)) {}

  LookupTaskHandle LookupHostname(LookupHostnameCallback done, absl::string_view, absl::string_view,
                                  EventEngine::Duration) override {
    return fail(std::move(done));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback done, absl::string_view, EventEngine::Duration) override {
    return fail(std::move(done));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback done, absl::string_view, EventEngine::Duration) override {
    return fail(std::move(done));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  LookupTaskHandle fail(Callback done) {
    queue_->post([done = std::move(done)]() mutable { done(absl::UnimplementedError(kNoNetwork)); });
    return {{0, 0}};
  }

  std::shared_ptr<TaskQueue> queue_;
};

// Every engine's queue, in creation order, for drop_pending_push_timers.
std::mutex registry_mutex;
std::vector<std::weak_ptr<TaskQueue>> registry;
uint64_t next_serial = 1;  // guarded by registry_mutex

std::shared_ptr<TaskQueue> registered_queue() {
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const std::weak_ptr<TaskQueue>& q) { return q.expired(); });
  auto queue = std::make_shared<TaskQueue>(next_serial++);
  registry.push_back(queue);
  return queue;
}

class PushEventEngine final : public EventEngine {
 public:
  PushEventEngine() : queue_(registered_queue()) {}
  ~PushEventEngine() override { queue_->stop(); }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
                                                           absl::AnyInvocable<void(absl::Status)>,
                                                           const EndpointConfig&,
                                                           std::unique_ptr<MemoryAllocatorFactory>) override {
    return absl::UnimplementedError(kNoNetwork);
  }
  ConnectionHandle Connect(OnConnectCallback done, const ResolvedAddress&, const EndpointConfig&, MemoryAllocator,
                           Duration) override {
    queue_->post([done = std::move(done)]() mutable { done(absl::UnimplementedError(kNoNetwork)); });
    return {{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<NoDnsResolver>(queue_);
  }

  bool IsWorkerThread() override { return queue_->on_worker(); }
  void Run(Closure* closure) override {
    queue_->post([closure] { closure->Run(); });
  }
  void Run(absl::AnyInvocable<void()> closure) override { queue_->post(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return queue_->post_after(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return queue_->post_after(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return queue_->cancel(handle); }

 private:
  std::shared_ptr<TaskQueue> queue_;
};

}  // namespace

size_t live_push_engine_threads() { return live_threads.load(); }

uint64_t push_engines_mark() {
  std::lock_guard lock(registry_mutex);
  return next_serial;
}

void drop_pending_push_timers(uint64_t mark) {
  std::vector<std::shared_ptr<TaskQueue>> queues;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& weak : registry) {
      if (auto queue = weak.lock(); queue && queue->serial() >= mark) queues.push_back(std::move(queue));
    }
  }
  for (const auto& queue : queues) queue->drop_timers();
}

void use_push_event_engine() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    grpc_event_engine::experimental::SetEventEngineFactory(
        [] { return std::unique_ptr<EventEngine>(std::make_unique<PushEventEngine>()); });
  });
}

}  // namespace morvid
