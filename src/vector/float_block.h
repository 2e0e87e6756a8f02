// A fixed-size array of floats in one allocation, on huge pages where the
// system lends them: a scan that streams through tens of megabytes then
// takes one TLB miss per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <memory>

namespace morvid {

class FloatBlock {
 public:
  FloatBlock() = default;
  // `count` floats, uninitialised. Throws std::bad_alloc when memory runs out.
  explicit FloatBlock(size_t count);

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], Free> data_;
  size_t size_ = 0;
};

}  // namespace morvid
