#include "platform/blocking_region.h"

#include <atomic>

namespace morvid {
namespace {

std::atomic<BlockingEnter> g_enter{nullptr};
std::atomic<BlockingLeave> g_leave{nullptr};

}  // namespace

void install_blocking_hooks(BlockingEnter enter, BlockingLeave leave) {
  g_leave.store(leave, std::memory_order_relaxed);
  g_enter.store(enter, std::memory_order_release);
}

BlockingRegion::BlockingRegion() noexcept {
  if (BlockingEnter enter = g_enter.load(std::memory_order_acquire)) token_ = enter();
}

BlockingRegion::~BlockingRegion() {
  if (BlockingLeave leave = g_leave.load(std::memory_order_relaxed)) leave(token_);
}

}  // namespace morvid
