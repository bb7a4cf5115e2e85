// Clocks of the layer: the host clock (monotonic ticks and their timebase), host time in
// nanoseconds, absolute wall-clock time, and sleeping. All of them, and every time-out and timer of
// dispatch, read the same source, which a test may replace with a hand-moved one (test_clock.h).
#pragma once

#include <cstdint>

namespace kavren::core {

// ticks × numer ÷ denom = nanoseconds (the mach_timebase_info stand-in).
struct Timebase {
  uint32_t numer;
  uint32_t denom;
};

// Monotonic host clock ticks (mach_absolute_time's stand-in).
uint64_t host_ticks();
Timebase host_timebase();
// The host clock in nanoseconds: the same clock as host_ticks, converted.
uint64_t host_time_ns();
// Wall-clock time: seconds since 1970-01-01 00:00 UTC, with fraction.
double wall_seconds();
// Pauses the calling thread for ns nanoseconds of the layer's clock.
void sleep_for(uint64_t ns);

}  // namespace kavren::core
