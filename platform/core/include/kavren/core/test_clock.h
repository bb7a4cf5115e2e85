// A hand-moved clock for tests. While a TestClock lives, host_ticks, host_time_ns, wall_seconds,
// sleep_for, dispatch timers, dispatch::after and semaphore time-outs all follow it, so a rule of
// seconds is tested in microseconds. Wall time moves with host time unless a test steps it.
//
// Two ways to drive it:
//  - from the test thread: advance(ns) moves the clock and, before it returns, hands every timer
//    fire and deferred work that became due to its queue and wakes time-outs that expired; a test
//    then waits for that work with the queue's sync().
//  - auto-advance, for a single-threaded polling loop: sleep_for(ns) moves the clock by ns itself,
//    and a semaphore wait with a time-out that is not signalled when it starts moves the clock to
//    its deadline; no second thread is needed to move time.
// Only one TestClock may live at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavren/core/clock.h"

namespace kavren::core {

class TestClock {
 public:
  struct Options {
    uint64_t start_host_ns = 1'000'000'000'000;      // host time at installation
    double start_wall_seconds = 1'700'000'000.0;     // wall time at installation
    Timebase timebase = {1, 1};                      // ticks per nanosecond, as reported
    bool auto_advance = false;
  };

  TestClock();
  explicit TestClock(const Options& options);
  ~TestClock();  // restores the real clock
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves host and wall time forward by ns and delivers what became due (see above).
  void advance(uint64_t ns);
  // Steps wall time by seconds (back when negative) and leaves the host clock where it is, as a
  // time synchronisation does; nothing becomes due.
  void step_wall(double seconds);
  void set_auto_advance(bool on);
  uint64_t now_ns() const;
  // Deadlines registered and not yet reached (timers, deferred work, timed waits and sleeps): a test
  // waits for this to grow before it advances, so the waiter it started is known to be waiting.
  size_t pending() const;
};

}  // namespace kavren::core
