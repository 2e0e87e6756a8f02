// Running a producer of records on a thread of its own, a few records ahead
// of the one consumer that takes them in order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace morvid {

// Slots filled in order by `produce(slot)` (false: there are no more) on a
// thread started by the first next(), while the consumer works on the ones
// before; at most Ahead of them are filled and not yet given back. A slot
// handed out stays the consumer's until its next call to next(), and is
// then filled again. Where no thread can start, each slot is filled by
// next() itself. The object must go before anything `produce` reads, and
// waits for the producer (stopping it after the slot it is filling).
template <typename Slot, size_t Ahead = 16>
class ReadAhead {
 public:
  explicit ReadAhead(std::function<bool(Slot&)> produce) : produce_(std::move(produce)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    // Frees every slot, so that a producer waiting for one wakes.
    tail_.fetch_add(Ahead, std::memory_order_release);
    tail_.notify_one();
    thread_.join();
  }

  // The next slot filled, or null once the producer has said there are no
  // more; gives back the slot handed out before.
  Slot* next() {
    if (!started_) start();
    if (!thread_.joinable()) {
      if (ended_ || !produce_(slots_[0])) {
        ended_ = true;
        return nullptr;
      }
      return &slots_[0];
    }
    uint64_t taken = tail_.load(std::memory_order_relaxed);
    if (holding_) {
      tail_.store(++taken, std::memory_order_release);
      tail_.notify_one();
      holding_ = false;
    }
    // head_ counts the slots filled, times two, plus one once there are no more.
    uint64_t head = head_.load(std::memory_order_acquire);
    while ((head >> 1) == taken) {
      if (head & 1) return nullptr;
      head_.wait(head, std::memory_order_acquire);
      head = head_.load(std::memory_order_acquire);
    }
    holding_ = true;
    return &slots_[taken % Ahead];
  }

 private:
  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Filled by next() itself.
    }
  }

  void run() {
    uint64_t filled = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      uint64_t taken = tail_.load(std::memory_order_acquire);
      while (filled - taken == Ahead) {
        tail_.wait(taken, std::memory_order_acquire);
        taken = tail_.load(std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_relaxed)) break;
      const bool more = produce_(slots_[filled % Ahead]);
      if (more) ++filled;
      head_.store(filled << 1 | (more ? 0 : 1), std::memory_order_release);
      head_.notify_one();
      if (!more) return;
    }
  }

  std::function<bool(Slot&)> produce_;
  std::array<Slot, Ahead> slots_;
  std::atomic<uint64_t> head_{0};  // see next()
  std::atomic<uint64_t> tail_{0};  // slots given back by the consumer
  std::atomic<bool> stop_{false};
  bool started_ = false;
  bool holding_ = false;  // the consumer holds slot tail_ % Ahead
  bool ended_ = false;    // without a thread: the producer said there are no more
  std::thread thread_;
};

}  // namespace morvid
