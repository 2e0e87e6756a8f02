// The property values of one batch in one allocation. Each value is handed
// out as a SharedValue that shares the ownership of the whole block (the
// aliasing form of shared_ptr), so a value costs no allocation and no control
// block of its own; the block goes when the last value taken from it does.
// Readers see ordinary SharedValues: nothing tells them apart from values
// shared one by one.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "core/property_value.h"

namespace morvid {

class ValueArena {
 public:
  // Room for exactly `capacity` values.
  explicit ValueArena(size_t capacity) : capacity_(capacity) {
    if (capacity != 0) block_ = std::make_shared<Block>(capacity);
  }

  // The value moved into the next free place; a fresh allocation of its own
  // once the arena is full (the caller sized it wrong, which costs memory
  // only).
  SharedValue add(PropertyValue v) {
    if (block_ == nullptr || block_->constructed == capacity_) return share_value(std::move(v));
    PropertyValue* place = new (block_->items + block_->constructed) PropertyValue(std::move(v));
    ++block_->constructed;
    return SharedValue(block_, place);
  }

 private:
  // Raw room for the values, each constructed as it is added: no pass that
  // fills the whole block with null values first.
  struct Block {
    explicit Block(size_t capacity)
        : items(static_cast<PropertyValue*>(::operator new(capacity * sizeof(PropertyValue)))) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      std::destroy(items, items + constructed);
      ::operator delete(items);
    }
    PropertyValue* items;
    size_t constructed = 0;
  };

  std::shared_ptr<Block> block_;
  size_t capacity_ = 0;
};

}  // namespace morvid
