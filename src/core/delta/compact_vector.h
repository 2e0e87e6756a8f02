// A vector one pointer wide: its size and capacity live in the heap block in
// front of the items, and an empty one holds no block. Node records keep a
// label set and a property map each, mostly absent or short; at 24 bytes a
// std::vector made every record (and so every slot of the node table) larger
// than the data it pointed to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace morvid {

template <typename T>
class CompactVector {
  static_assert(alignof(T) <= 8, "items start 8 bytes into the block");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  CompactVector() = default;
  CompactVector(const CompactVector& other) {
    if (other.empty()) return;
    reserve(other.size());
    for (const T& item : other) {
      new (data() + head()->size) T(item);
      ++head()->size;
    }
  }
  CompactVector(CompactVector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CompactVector& operator=(const CompactVector& other) {
    if (this != &other) *this = CompactVector(other);
    return *this;
  }
  CompactVector& operator=(CompactVector&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~CompactVector() { release(); }

  bool empty() const { return size() == 0; }
  size_t size() const { return block_ == nullptr ? 0 : head()->size; }
  size_t capacity() const { return block_ == nullptr ? 0 : head()->capacity; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }

  void reserve(size_t n) {
    if (n > capacity()) regrow(n);
  }
  // Inserts before `pos`; returns where the new item is.
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_t at = static_cast<size_t>(pos - begin());
    T item(std::forward<Args>(args)...);
    const size_t n = size();
    if (n == capacity()) regrow(std::max<size_t>(2, 2 * n));
    T* d = data();
    if (at == n) {
      new (d + n) T(std::move(item));
    } else {
      new (d + n) T(std::move(d[n - 1]));
      std::move_backward(d + at, d + n - 1, d + n);
      d[at] = std::move(item);
    }
    ++head()->size;
    return d + at;
  }
  iterator insert(const_iterator pos, T item) { return emplace(pos, std::move(item)); }
  iterator erase(const_iterator pos) {
    T* d = data();
    const size_t at = static_cast<size_t>(pos - d);
    const size_t n = size();
    std::move(d + at + 1, d + n, d + at);
    d[n - 1].~T();
    --head()->size;
    return d + at;
  }
  void clear() {
    if (block_ == nullptr) return;
    std::destroy(begin(), end());
    head()->size = 0;
  }

  friend bool operator==(const CompactVector& a, const CompactVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Head {
    uint32_t size;
    uint32_t capacity;
  };
  static constexpr size_t kItemsAt = 8;

  Head* head() const { return static_cast<Head*>(block_); }
  T* data() const {
    return block_ == nullptr ? nullptr : std::launder(reinterpret_cast<T*>(static_cast<char*>(block_) + kItemsAt));
  }

  // Moves the items into a block of exactly `cap` items.
  void regrow(size_t cap) {
    if (cap > std::numeric_limits<uint32_t>::max()) throw std::length_error("CompactVector too long");
    void* fresh = ::operator new(kItemsAt + cap * sizeof(T));
    const size_t n = size();
    T* to = std::launder(reinterpret_cast<T*>(static_cast<char*>(fresh) + kItemsAt));
    T* from = data();
    for (size_t i = 0; i < n; ++i) {
      new (to + i) T(std::move(from[i]));
      from[i].~T();
    }
    ::operator delete(block_);
    block_ = fresh;
    head()->size = static_cast<uint32_t>(n);
    head()->capacity = static_cast<uint32_t>(cap);
  }
  void release() {
    if (block_ == nullptr) return;
    std::destroy(begin(), end());
    ::operator delete(block_);
    block_ = nullptr;
  }

  void* block_ = nullptr;
};

}  // namespace morvid
