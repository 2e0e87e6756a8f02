/*
 * Reads the realtime and monotonic clocks as nanosecond counts, derives milliseconds by division,
 * and sleeps the whole requested time.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace morvid {
namespace {
uint64_t read_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t wall_clock_ms() { return read_ns(CLOCK_REALTIME) / 1000000ull; }
uint64_t wall_clock_ns() { return read_ns(CLOCK_REALTIME); }
uint64_t monotonic_ns() { return read_ns(CLOCK_MONOTONIC); }

void sleep_ms(uint64_t ms) {
  // Splits ms into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace morvid
