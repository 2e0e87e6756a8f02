// Wall-clock and monotonic time, and sleeping.
#pragma once

#include <cstdint>

namespace morvid {

uint64_t wall_clock_ms();   // milliseconds since the Unix epoch
uint64_t wall_clock_ns();   // nanoseconds since the Unix epoch
uint64_t monotonic_ns();    // a high-resolution counter that never goes back
void sleep_ms(uint64_t ms);

}  // namespace morvid
