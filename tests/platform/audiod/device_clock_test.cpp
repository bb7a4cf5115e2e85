// The device's own clock laying the graph's cycles on the plug-in's zero time stamps: cycles
// follow each other without gap or overlap at the device's rate, a held-up thread skips to the
// present, the graph's rate scales a cycle's length, and there is no clock while IO is stopped.
#include <gtest/gtest.h>

#include <memory>

#include "device_clock.h"
#include "io_fixture.h"

namespace kavren::audiod {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

class DeviceClockTest : public InProcessDeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessDeviceTest::SetUp());
    clock_ = std::make_unique<DeviceClock>(host_->driver(), kDevice, *io_);
  }
  DeviceClock::Cycle next(uint32_t frames, uint32_t rate, int64_t now) {
    DeviceClock::Cycle cycle{};
    EXPECT_TRUE(clock_->next(frames, rate, now, &cycle));
    return cycle;
  }
  // A cycle's times are whole nanoseconds of a line of fractional ones: one either way.
  static void expect_near(int64_t actual, int64_t expected) { EXPECT_NEAR(actual, expected, 1); }

  std::unique_ptr<DeviceClock> clock_;
};

TEST_F(DeviceClockTest, CyclesFollowEachOtherAtTheDeviceRateFromTheFirstAtNow) {
  const int64_t start = cycle_ns(100'000);
  DeviceClock::Cycle cycle = next(1024, 48000, start);
  expect_near(cycle.nsec, start);
  expect_near(cycle.next_nsec, cycle_ns(100'000 + 1024));
  for (int i = 1; i < 50; ++i) {
    const int64_t due = cycle.next_nsec;
    cycle = next(1024, 48000, due + 200'000);  // the timer woke 0.2 ms late: the cycle keeps its time
    EXPECT_EQ(cycle.nsec, due);
    EXPECT_EQ(cycle.advance, 1024u);
    expect_near(cycle.next_nsec, cycle_ns(100'000 + 1024 * (i + 1)));
  }
}

// Held up for a few cycles, the clock runs the cycles that are due one after the other: no frame
// is lost. Held up for longer than the loopback ring holds, it goes on from the present.
TEST_F(DeviceClockTest, AThreadHeldUpCatchesUpCycleByCycleUnlessTheRingIsLostAnyway) {
  DeviceClock::Cycle cycle = next(256, 48000, cycle_ns(0));
  const int64_t late = cycle_ns(256 * 10);
  cycle = next(256, 48000, late);
  expect_near(cycle.nsec, cycle_ns(256));
  EXPECT_EQ(cycle.advance, 256u);

  const int64_t very_late = cycle_ns(512 + DeviceClock::kMaxCatchUpFrames + 100);
  cycle = next(256, 48000, very_late);
  expect_near(cycle.nsec, very_late);
  EXPECT_EQ(cycle.advance, 256u + DeviceClock::kMaxCatchUpFrames + 100);
  expect_near(cycle.next_nsec, very_late + 256 * kSecond / 48000);
}

TEST_F(DeviceClockTest, TheGraphRateScalesTheCycleOnTheDeviceClock) {
  const DeviceClock::Cycle cycle = next(1024, 96000, cycle_ns(0));
  expect_near(cycle.next_nsec - cycle.nsec, 1024 * kSecond / 96000);
}

TEST_F(DeviceClockTest, NoClockWhileIoIsStoppedAndAFreshCountAfterItStartsAgain) {
  next(1024, 48000, cycle_ns(0));
  io_->stop();
  DeviceClock::Cycle cycle{};
  EXPECT_FALSE(clock_->next(1024, 48000, cycle_ns(1024), &cycle));
  ASSERT_TRUE(io_->start());
  // The plug-in anchored its clock anew: the cycle begins on the device frame nearest to now.
  const int64_t now = cycle_ns(5000);
  cycle = next(1024, 48000, now);
  EXPECT_NEAR(cycle.nsec, now, kSecond / 48000 / 2 + 1);
  EXPECT_EQ(cycle.advance, 1024u);
}

TEST_F(DeviceClockTest, NoCycleOfNoFrames) {
  DeviceClock::Cycle cycle{};
  EXPECT_FALSE(clock_->next(0, 48000, cycle_ns(0), &cycle));
  EXPECT_FALSE(clock_->next(1024, 0, cycle_ns(0), &cycle));
}

}  // namespace
}  // namespace kavren::audiod
