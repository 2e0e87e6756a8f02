// The property values of one batch in one allocation. Each value is handed
// out as a SharedValue that shares the ownership of the whole block (the
// aliasing form of shared_ptr), so a value costs no allocation and no control
// block of its own; the block goes when the last value taken from it does.
// Readers see ordinary SharedValues: nothing tells them apart from values
// shared one by one.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/property_value.h"

namespace morvid {

class ValueArena {
 public:
  // Room for exactly `capacity` values.
  explicit ValueArena(size_t capacity)
      : block_(capacity == 0 ? nullptr : std::make_shared<PropertyValue[]>(capacity)), capacity_(capacity) {}

  // The value moved into the next free place; a fresh allocation of its own
  // once the arena is full (the caller sized it wrong, which costs memory
  // only).
  SharedValue add(PropertyValue v) {
    if (used_ == capacity_) return share_value(std::move(v));
    PropertyValue* place = &block_[used_++];
    *place = std::move(v);
    return SharedValue(block_, place);
  }

 private:
  std::shared_ptr<PropertyValue[]> block_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace morvid
