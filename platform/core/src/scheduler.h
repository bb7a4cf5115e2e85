// Internal: the one place that watches the clock. Timers, dispatch::after, semaphore time-outs and
// sleeps register a deadline (host nanoseconds) and a short fire function here.
//  - Real clock: a scheduler thread sleeps until the earliest deadline and fires what is due.
//  - Test clock: the thread stays idle; TestClock::advance fires what became due on the calling
//    thread before it returns, so the work is on its queue when advance returns.
// Fire functions run without the scheduler's lock held and must be short (post work, wake a waiter).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kavren/core/clock.h"

namespace kavren::core::detail {

class Scheduler {
 public:
  static Scheduler& instance();

  // Registers fire for deadline_ns; fires it at once, on the calling thread, when already due
  // (the caller must then hold no lock that fire takes). Returns an id for remove().
  uint64_t add(uint64_t deadline_ns, std::function<void()> fire);
  // Drops an entry that has not fired yet; an unknown or fired id is ignored.
  void remove(uint64_t id);

  // Test clock: installs or removes it, moves it, reads it.
  void install_test_clock(uint64_t start_ns);
  void remove_test_clock();
  void advance_test_clock(uint64_t ns);
  bool test_clock_active() const;
  size_t pending() const;
  uint64_t now_ns() const;

 private:
  Scheduler();
  void run();
  void fire_due();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> entries_;  // (deadline, id)
  std::map<uint64_t, uint64_t> deadline_of_;                                // id -> deadline
  uint64_t next_id_ = 1;
  bool test_active_ = false;
  uint64_t test_now_ns_ = 0;
  std::thread thread_;
};

// The real host clock in nanoseconds (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock).
uint64_t real_host_ns();

// Saturating a + b, so "now + forever" stays forever.
inline uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace kavren::core::detail

namespace kavren::core::detail {
// True while a test clock is installed with auto-advance on (see test_clock.h).
bool test_clock_auto_advance();
}  // namespace kavren::core::detail
