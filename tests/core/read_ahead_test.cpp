#include "util/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace morvid {
namespace {

struct Record {
  uint64_t n = 0;
  std::vector<uint64_t> items;  // n copies of n: a slot filled twice shows it
};

bool whole(const Record& r) {
  if (r.items.size() != r.n % 7) return false;
  for (const uint64_t v : r.items) {
    if (v != r.n) return false;
  }
  return true;
}

// A consumer gets every record in the order produced, each whole and left
// as it was until its next call, whether it takes all of them (more than
// the slots, none, or exactly as many) or stops early while the producer
// waits for a slot; the producer is never asked again after its end.
TEST(ReadAhead, HandsOutEveryRecordInOrderUntilTheEndOrAStop) {
  struct Case {
    const char* what;
    uint64_t records;
    uint64_t taken;  // the consumer stops after this many
  };
  const std::vector<Case> cases = {
      {"many", 100000, 100000},
      {"none", 0, 0},
      {"as many as the slots", 4, 4},
      {"stopped early", 100000, 10},
      {"stopped at once", 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> after_end{0};
    std::vector<uint64_t> got;
    {
      ReadAhead<Record, 4> ahead([&](Record& slot) {
        const uint64_t n = produced.load();
        if (n > c.records) ++after_end;
        if (n >= c.records) {
          produced = c.records + 1;
          return false;
        }
        slot.n = n;
        slot.items.assign(n % 7, n);
        produced = n + 1;
        return true;
      });
      const Record* last = nullptr;
      Record last_seen;
      while (got.size() < c.taken) {
        // The slot handed out before is as it was handed out.
        if (last) ASSERT_TRUE(last->n == last_seen.n && last->items == last_seen.items);
        const Record* r = ahead.next();
        if (!r) break;
        ASSERT_TRUE(whole(*r)) << r->n;
        got.push_back(r->n);
        last = r;
        last_seen = *r;
      }
      if (c.taken == c.records) {
        EXPECT_EQ(ahead.next(), nullptr);
        EXPECT_EQ(ahead.next(), nullptr);
      }
    }
    ASSERT_EQ(got.size(), std::min(c.taken, c.records));
    for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(after_end.load(), 0u);
  }
}

}  // namespace
}  // namespace morvid
