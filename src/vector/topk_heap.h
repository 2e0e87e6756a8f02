// The candidate heap of the approximate searches: at most `limit` (id,
// distance) pairs kept as a binary max-heap on the distance alone. A pair
// equal to the current worst does not displace it, so among equal distances
// the one offered first stays; NaN never enters a full heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvid {

struct TopKCandidate {
  uint64_t id = 0;
  float distance = 0;
};

class TopKHeap {
 public:
  explicit TopKHeap(uint64_t limit) : limit_(limit) {}

  void offer(uint64_t id, float distance) {
    if (heap_.size() < limit_) {
      push({id, distance});
    } else if (limit_ != 0 && heap_[0].distance > distance) {
      pop();
      push({id, distance});
    }
  }

  // The worst distance kept, once the heap is full: a candidate must be
  // strictly below it to enter.
  bool full() const { return heap_.size() >= limit_; }
  float worst() const { return heap_[0].distance; }

  // Empties the heap into ascending order of distance: pops until empty, then
  // reverses.
  std::vector<TopKCandidate> drain() {
    std::vector<TopKCandidate> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) out.push_back(pop());
    return {out.rbegin(), out.rend()};
  }

 private:
  void push(TopKCandidate c) {
    heap_.push_back(c);
    size_t i = heap_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(heap_[i].distance > heap_[parent].distance)) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  TopKCandidate pop() {
    std::swap(heap_.front(), heap_.back());
    const TopKCandidate top = heap_.back();
    heap_.pop_back();
    size_t i = 0;
    for (;;) {
      size_t best = i;
      const size_t left = 2 * i + 1;
      const size_t right = left + 1;
      if (left < heap_.size() && heap_[left].distance > heap_[i].distance) best = left;
      if (right < heap_.size() && heap_[right].distance > heap_[best].distance) best = right;
      if (best == i) break;
      std::swap(heap_[i], heap_[best]);
      i = best;
    }
    return top;
  }

  uint64_t limit_;
  std::vector<TopKCandidate> heap_;
};

}  // namespace morvid
