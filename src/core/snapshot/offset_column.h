// The offsets column of one kind of property holder (a leading 0, then for
// each holder where its rows end) that holds nothing while every value is 0:
// most graphs give no edge a property, and four bytes of zeros per edge need
// not be held, or even touched, to be written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/heap.h"

namespace morvid {

class OffsetColumn {
 public:
  // Room for `n` values, taken once a value is not 0.
  void reserve(uint64_t n) {
    wanted_ = std::max(wanted_, n);
    if (!values_.empty()) values_.reserve(n);
  }
  void push_back(uint32_t value) { append(1, value); }
  // `count` more values of `value`.
  void append(uint64_t count, uint32_t value) {
    if (values_.empty()) {
      if (value == 0) {
        zeros_ += count;
        return;
      }
      values_.reserve(std::max(wanted_, zeros_ + count));
      values_.assign(zeros_, 0);
      zeros_ = 0;
    }
    values_.insert(values_.end(), count, value);
  }

  // Appends `other`'s values from its `from`th on, each raised by `base`.
  void append_from(const OffsetColumn& other, uint64_t from, uint32_t base) {
    if (other.values_.empty()) {
      if (other.zeros_ > from) append(other.zeros_ - from, base);
      return;
    }
    for (uint64_t i = from; i < other.values_.size(); ++i) push_back(base + other.values_[i]);
  }

  uint64_t size() const { return zeros_ + values_.size(); }
  // Every value so far is 0 (and none is held).
  bool all_zero() const { return values_.empty(); }
  // Empties the column, its memory handed back to the system at once.
  void let_go() {
    morvid::let_go(values_);
    *this = OffsetColumn();
  }
  // The values, unless all_zero(); the column is emptied.
  std::vector<uint32_t> take() {
    zeros_ = 0;
    return std::move(values_);
  }

 private:
  uint64_t zeros_ = 0;  // while values_ is empty: how many values there are
  uint64_t wanted_ = 0;
  std::vector<uint32_t> values_;
};

}  // namespace morvid
