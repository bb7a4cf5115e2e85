// The test clock and everything that follows it: timers, deferred work, semaphore time-outs,
// sleeps, the host timebase and wall time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eventually.h"
#include "kavren/core/clock.h"
#include "kavren/core/test_clock.h"
#include "kavren/dispatch/queue.h"
#include "kavren/dispatch/semaphore.h"
#include "kavren/dispatch/timer.h"

namespace kc = kavren::core;
namespace kd = kavren::dispatch;

constexpr uint64_t kMs = 1'000'000;

// Waits, with a generous real-time limit, until the clock has at least n pending deadlines.
void wait_for_pending(const kc::TestClock& clock, size_t n) {
  ASSERT_TRUE(kavren::test::eventually([&] { return clock.pending() >= n; })) << clock.pending();
}

class ClockTest : public ::testing::Test {
 protected:
  kc::TestClock clock_;
  kc::Ref<kd::Queue> q_ = kd::Queue::make_serial("com.kavren.test.clock");
};

TEST_F(ClockTest, TimerFiresOnItsQueueAtEachIntervalUntilCancelled) {
  const uint64_t n = 33'333'333, start = clock_.now_ns();
  kc::Ref<kd::Timer> timer = kd::Timer::make(q_.get());
  std::vector<uint64_t> fired;  // only touched on q_
  timer->set_schedule(start, n, n / 20);
  timer->set_handler([&] {
    EXPECT_TRUE(q_->is_current());
    fired.push_back(kc::host_time_ns() - start);
  });
  EXPECT_EQ(timer->leeway_ns(), 1'666'666u);
  timer->resume();  // first fire: now
  q_->sync([&] { ASSERT_EQ(fired.size(), 1u); });
  for (int k = 1; k <= 3; ++k) {
    clock_.advance(n - 1);
    q_->sync([&] { EXPECT_EQ(fired.size(), size_t(k)); });  // not yet at k·n
    clock_.advance(1);
    q_->sync([&] { ASSERT_EQ(fired.size(), size_t(k + 1)); });
  }
  q_->sync([&] { EXPECT_EQ(fired, (std::vector<uint64_t>{0, n, 2 * n, 3 * n})); });
  timer->cancel();
  clock_.advance(10 * n);
  q_->sync([&] { EXPECT_EQ(fired.size(), 4u); });
  EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(ClockTest, CancelStopsAFireThatWasAlreadyDue) {
  const uint64_t n = 10 * kMs;
  kc::Ref<kd::Timer> timer = kd::Timer::make(q_.get());
  std::atomic<int> fired{0};
  timer->set_schedule(clock_.now_ns() + n, n, 0);
  timer->set_handler([&] { ++fired; });
  timer->resume();
  // Hold the queue so the due fire waits on it, then cancel while it waits.
  auto release = kd::Semaphore::make(0);
  q_->async([&] { release->wait(kd::kForever); });
  clock_.advance(n);  // the fire is handed to the busy queue
  timer->cancel();
  release->signal();
  q_->sync([] {});
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(timer->is_cancelled());
}

TEST_F(ClockTest, MissedFiresMergeAndKeepThePhase) {
  const uint64_t n = 10 * kMs, start = clock_.now_ns();
  kc::Ref<kd::Timer> timer = kd::Timer::make(q_.get());
  std::vector<uint64_t> fired;
  timer->set_schedule(start + n, n, 0);
  timer->set_handler([&] { fired.push_back(kc::host_time_ns() - start); });
  timer->resume();
  clock_.advance(35 * kMs);  // jumps over the fires at 10, 20 and 30 ms: one run
  q_->sync([] {});
  clock_.advance(5 * kMs);  // 40 ms: on the phase again
  q_->sync([&] { EXPECT_EQ(fired, (std::vector<uint64_t>{35 * kMs, 40 * kMs})); });
}

TEST_F(ClockTest, DroppingTheLastReferenceCancels) {
  std::atomic<int> fired{0};
  {
    kc::Ref<kd::Timer> timer = kd::Timer::make(q_.get());
    timer->set_schedule(clock_.now_ns() + kMs, kMs, 0);
    timer->set_handler([&] { ++fired; });
    timer->resume();
  }
  clock_.advance(5 * kMs);
  q_->sync([] {});
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(ClockTest, AfterRunsOnceAtItsDelay) {
  std::atomic<int> ran{0};
  auto done = kd::Semaphore::make(0);
  kd::after(2'000'000'000, kd::global_queue(), [&] {
    ++ran;
    done->signal();
  });
  kd::after(0, q_.get(), [&] { ++ran; });
  q_->sync([] {});
  EXPECT_EQ(ran.load(), 1);
  clock_.advance(1'999'999'999);
  EXPECT_EQ(clock_.pending(), 1u);
  clock_.advance(1);
  EXPECT_EQ(clock_.pending(), 0u);  // handed to the global queue
  EXPECT_EQ(done->wait(kd::kForever), kc::kStatusOk);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(ClockTest, SemaphoreWaitTimesOutOnlyAtItsDeadline) {
  auto s = kd::Semaphore::make(0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s->wait(1'000 * kMs); });
  wait_for_pending(clock_, 1);
  clock_.advance(999 * kMs);
  s->signal();  // still inside the time-out: the wait takes it
  waiter.join();
  EXPECT_EQ(result.load(), kc::kStatusOk);

  std::thread waiter2([&] { result = s->wait(4 * kMs); });
  wait_for_pending(clock_, 1);
  clock_.advance(4 * kMs);
  waiter2.join();
  EXPECT_EQ(result.load(), kd::kStatusTimedOut);
  EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(ClockTest, SleepWaitsForTheClockToMove) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    kc::sleep_for(20 * kMs);
    woke = true;
  });
  wait_for_pending(clock_, 1);
  clock_.advance(19 * kMs);
  EXPECT_EQ(clock_.pending(), 1u);  // still asleep
  clock_.advance(kMs);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(TestClock, AutoAdvanceDrivesASingleThreadedPollingLoop) {
  kc::TestClock::Options options;
  options.auto_advance = true;
  kc::TestClock clock(options);
  // A feed-style loop: heartbeat every 0.25 s, a connection attempt each second, 2 ms and 20 ms
  // sleeps; ten simulated seconds run without a second thread.
  const double start_wall = kc::wall_seconds();
  double next_heartbeat = 0, next_attempt = 0;
  int heartbeats = 0, attempts = 0, passes = 0;
  while (kc::wall_seconds() - start_wall < 10.0) {
    const double now = kc::wall_seconds();
    if (now >= next_heartbeat) ++heartbeats, next_heartbeat = now + 0.25;
    if (now >= next_attempt) ++attempts, next_attempt = now + 1.0;
    kc::sleep_for(passes++ % 2 ? 2 * kMs : 20 * kMs);
  }
  EXPECT_EQ(attempts, 10);
  EXPECT_GE(heartbeats, 36);  // every 0.25 s, late by up to one pass each time
  EXPECT_LE(heartbeats, 40);
  // A permission wait of 120 s that nobody answers returns at once, 120 s later on the clock.
  const uint64_t before = clock.now_ns();
  EXPECT_EQ(kd::Semaphore::make(0)->wait(120'000 * kMs), kd::kStatusTimedOut);
  EXPECT_EQ(clock.now_ns() - before, 120'000 * kMs);
  // A semaphore already signalled does not move the clock.
  auto s = kd::Semaphore::make(1);
  EXPECT_EQ(s->wait(250 * kMs), kc::kStatusOk);
  EXPECT_EQ(clock.now_ns() - before, 120'000 * kMs);
}

TEST(TestClock, HostTicksFollowTheTimebaseAndWallTimeMovesWithHostTimeUnlessStepped) {
  kc::TestClock::Options options;
  options.start_host_ns = 3'000'000'000;
  options.start_wall_seconds = 1'700'000'000.5;
  options.timebase = {125, 3};  // 24 MHz ticks
  kc::TestClock clock(options);
  EXPECT_EQ(kc::host_timebase().numer, 125u);
  EXPECT_EQ(kc::host_timebase().denom, 3u);
  EXPECT_EQ(kc::host_ticks(), 72'000'000u);
  clock.advance(1'900 * kMs);
  EXPECT_EQ(kc::host_time_ns(), 4'900'000'000u);
  EXPECT_EQ(kc::host_ticks() * 125 / 3, 4'900'000'000u);
  EXPECT_DOUBLE_EQ(kc::wall_seconds(), 1'700'000'002.4);
  // A time sync steps the wall clock back; the host clock does not notice.
  clock.step_wall(-30.0);
  EXPECT_DOUBLE_EQ(kc::wall_seconds(), 1'699'999'972.4);
  EXPECT_EQ(kc::host_time_ns(), 4'900'000'000u);
  clock.advance(100 * kMs);
  EXPECT_DOUBLE_EQ(kc::wall_seconds(), 1'699'999'972.5);
}

TEST(RealClock, MovesForwardAndTimersFire) {
  const uint64_t t0 = kc::host_time_ns();
  EXPECT_EQ(kc::host_timebase().numer, kc::host_timebase().denom);
  EXPECT_GT(kc::wall_seconds(), 1.6e9);
  kc::Ref<kd::Queue> q = kd::Queue::make_serial("com.kavren.test.real");
  auto fired = kd::Semaphore::make(0);
  kc::Ref<kd::Timer> timer = kd::Timer::make(q.get());
  timer->set_schedule(kc::host_time_ns(), kMs, kMs / 20);
  timer->set_handler([fired] { fired->signal(); });
  timer->resume();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fired->wait(10'000 * kMs), kc::kStatusOk);
  timer->cancel();
  EXPECT_GE(kc::host_time_ns() - t0, 2 * kMs);  // three fires, one interval apart
  EXPECT_EQ(kd::Semaphore::make(0)->wait(kMs), kd::kStatusTimedOut);
}
