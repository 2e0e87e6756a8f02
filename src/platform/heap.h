// Handing freed heap memory back to the system, and buffers that never sit
// in the heap at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvid {

// Returns the free pages the allocator keeps in its arenas to the system.
// Memory freed by other threads stays in their arenas, resident, until it is
// reused there; after a burst of large, short-lived allocations on several
// threads (a checkpoint compressing its sections) it would otherwise count
// against everything the process does next. A no-op where the allocator has
// no such call.
void release_free_heap();

// Asks the system to back the whole pages within [data, data + bytes) with
// memory now, rather than page by page as they are first written: for memory
// about to be filled, from a thread other than the one filling it, where
// first touching fresh memory is slow. Only advice: the contents do not
// change, and a range no longer (or not yet) mapped is passed over.
void populate_pages(void* data, size_t bytes);

// Hands the whole pages within [data, data + bytes) back to the system,
// their contents lost: for a large heap block about to be freed, whose pages
// the allocator could keep resident in its arena until the block is reused.
void release_pages(void* data, size_t bytes);

// Empties `v` and frees its block, the pages handed back to the system
// first (release_pages): freed on the heap, a large block could stay
// resident in an arena beside what is allocated after it.
template <typename T>
void let_go(std::vector<T>& v) {
  release_pages(v.data(), v.capacity() * sizeof(T));
  std::vector<T>().swap(v);
}

// A zero-filled buffer of whole memory pages mapped for it alone: aligned to
// the page (as uncached file writes need), and given back to the system the
// moment it is freed, where a large heap block could stay resident in an
// arena. Empty when the mapping fails (or for size 0).
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t size);
  ~PageBuffer() { reset(); }
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // size_ rounded up to whole pages
};

}  // namespace morvid
