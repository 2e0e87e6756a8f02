// RuntimeHeld: inside a region, the runtime lock taken back for a stretch,
// with the regions inside it letting the lock go again as outermost ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blocking_region.h"

namespace morvid {
namespace {

// Records the hooks' calls: "enter N" hands out token N, "leave N" takes it
// back, "ask N" is a signal check made with token N.
struct Calls {
  static inline std::vector<std::string> log;
  static inline uintptr_t next = 0;
  static void* enter() {
    log.push_back("enter " + std::to_string(++next));
    return reinterpret_cast<void*>(next);
  }
  static void leave(void* token) { log.push_back("leave " + std::to_string(reinterpret_cast<uintptr_t>(token))); }
  static bool interrupted(void** token) {
    log.push_back("ask " + std::to_string(reinterpret_cast<uintptr_t>(*token)));
    return false;
  }
};

class RuntimeHeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls::log.clear();
    Calls::next = 0;
    install_blocking_hooks(&Calls::enter, &Calls::leave, &Calls::interrupted);
  }
  void TearDown() override { install_blocking_hooks(nullptr, nullptr, nullptr); }
};

TEST_F(RuntimeHeldTest, OutsideARegionOrUnwantedItDoesNothing) {
  { RuntimeHeld held; }
  {
    BlockingRegion work;
    RuntimeHeld held(false);
    EXPECT_FALSE(work.interrupted());
  }
  EXPECT_EQ(Calls::log, (std::vector<std::string>{"enter 1", "ask 1", "leave 1"}));
}

TEST_F(RuntimeHeldTest, TakesTheLockBackAndTheRegionsWithinLetItGoAgain) {
  {
    BlockingRegion work;
    {
      RuntimeHeld held;
      RuntimeHeld nested;  // the lock is held already: nothing more
      BlockingRegion wait;  // a wait inside lets the lock go and asks with its own token
      EXPECT_FALSE(wait.interrupted());
    }
    BlockingRegion inner;  // nested in the long work again: asks the outermost region
    EXPECT_FALSE(inner.interrupted());
  }
  EXPECT_EQ(Calls::log, (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "ask 2", "leave 2", "enter 3",
                                                   "ask 3", "leave 3"}));
}

}  // namespace
}  // namespace morvid
