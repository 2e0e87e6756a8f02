#include "vector/float_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace morvid {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

FloatBlock::FloatBlock(size_t count) : size_(count) {
  if (count == 0) return;
  if (count > (SIZE_MAX - kHugePage) / sizeof(float)) throw std::bad_alloc();
  const size_t bytes = count * sizeof(float);
  // Blocks of a huge page or more start on a huge-page boundary and are
  // offered to the kernel as such; smaller ones are ordinary allocations.
  const size_t alignment = bytes >= kHugePage ? kHugePage : alignof(float);
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* p = alignment == kHugePage ? std::aligned_alloc(alignment, rounded) : std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  if (alignment == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);  // a refusal only costs speed
  data_.reset(static_cast<float*>(p));
}

void FloatBlock::Free::operator()(float* p) const { std::free(p); }

}  // namespace morvid
