// Host clock, timebase, wall clock and sleep; each follows the test clock while one is installed.
#include "kavren/core/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "kavren/core/test_clock.h"
#include "kavren/dispatch/semaphore.h"
#include "scheduler.h"

namespace kavren::core {
namespace {

// What a TestClock sets besides the scheduler's time: its start points, timebase and mode.
struct TestClockSettings {
  // Also publishes start_host_ns and timebase, which are not atomic: they are written before this
  // is stored with release and read after it is loaded with acquire.
  std::atomic<bool> installed{false};
  std::atomic<bool> auto_advance{false};
  uint64_t start_host_ns = 0;
  std::atomic<double> start_wall_seconds{0};  // stepped by step_wall from any thread
  Timebase timebase = {1, 1};
};
TestClockSettings g_test;

double real_wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

uint64_t host_time_ns() { return detail::Scheduler::instance().now_ns(); }

Timebase host_timebase() {
  return g_test.installed.load(std::memory_order_acquire) ? g_test.timebase : Timebase{1, 1};
}

uint64_t host_ticks() {
  const Timebase tb = host_timebase();
  // The product with denom is formed in 128 bits so that a large host time cannot overflow it.
  // With a timebase of 125/3, 1000 ns become 1000 * 3 / 125 = 24 ticks.
  const unsigned __int128 ns = host_time_ns();
  return static_cast<uint64_t>(ns * tb.denom / tb.numer);
}

double wall_seconds() {
  if (!g_test.installed.load(std::memory_order_acquire)) return real_wall_seconds();
  // Wall time is the start value plus the host time elapsed since installation: 2,500,000,000 ns
  // after the start adds 2.5 seconds.
  return g_test.start_wall_seconds.load(std::memory_order_relaxed) + static_cast<double>(host_time_ns() - g_test.start_host_ns) / 1e9;
}

void sleep_for(uint64_t ns) {
  auto& scheduler = detail::Scheduler::instance();
  if (!scheduler.test_clock_active()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  } else if (g_test.auto_advance.load(std::memory_order_acquire)) {
    // The sleeping thread moves the clock itself, so a single-threaded loop never waits for
    // another thread.
    scheduler.advance_test_clock(ns);
  } else {
    // Waits until another thread moves the clock past the deadline.
    dispatch::Semaphore::make(0)->wait(ns);
  }
}

namespace detail {
bool test_clock_auto_advance() {
  return g_test.installed.load(std::memory_order_acquire) &&
         g_test.auto_advance.load(std::memory_order_acquire);
}
}  // namespace detail

// ---- TestClock

TestClock::TestClock() : TestClock(Options{}) {}

TestClock::TestClock(const Options& options) {
  g_test.start_host_ns = options.start_host_ns;
  g_test.start_wall_seconds.store(options.start_wall_seconds, std::memory_order_relaxed);
  // A zero numer would make host_ticks divide by zero, and a zero denom would hold it at 0, so
  // either one selects 1/1.
  g_test.timebase = (options.timebase.numer == 0 || options.timebase.denom == 0) ? Timebase{1, 1}
                                                                                 : options.timebase;
  g_test.auto_advance.store(options.auto_advance, std::memory_order_release);
  detail::Scheduler::instance().install_test_clock(options.start_host_ns);
  // Raised last, once the settings are written and the scheduler has its start time. Raised
  // earlier, wall_seconds could subtract the test start from a real host time.
  g_test.installed.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  // Lowered before the scheduler returns to the real clock, the reverse of the constructor's
  // order.
  g_test.installed.store(false, std::memory_order_release);
  g_test.auto_advance.store(false, std::memory_order_release);
  detail::Scheduler::instance().remove_test_clock();
}

void TestClock::advance(uint64_t ns) { detail::Scheduler::instance().advance_test_clock(ns); }

void TestClock::step_wall(double seconds) {
  double wall = g_test.start_wall_seconds.load(std::memory_order_relaxed);
  // A failed exchange reloads wall, so the sum is computed again and concurrent steps all count:
  // +5 and -2 end at +3. Only the start value moves, so host time and deadlines are unaffected.
  while (!g_test.start_wall_seconds.compare_exchange_weak(wall, wall + seconds, std::memory_order_relaxed)) {
  }
}

void TestClock::set_auto_advance(bool on) { g_test.auto_advance.store(on, std::memory_order_release); }

uint64_t TestClock::now_ns() const { return host_time_ns(); }

size_t TestClock::pending() const { return detail::Scheduler::instance().pending(); }

}  // namespace kavren::core
