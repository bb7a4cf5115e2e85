// The daemon's IO cycles against the loopback plug-in, in process and on a clock the test sets:
// what one stream writes comes back on the other after a fixed delay (the margin when the output
// runs first in a cycle, one cycle more when the input does), the input follows the clock while
// nothing is written, and a cycle neither allocates nor takes a lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_fixture.h"
#include "realtime_counts.h"

namespace kavren::audiod {
namespace {

using DeviceIoTest = InProcessDeviceTest;

struct Order {
  UInt32 frames;
  bool read_first;
};

class DeviceIoOrderTest : public DeviceIoTest, public ::testing::WithParamInterface<Order> {};

TEST_P(DeviceIoOrderTest, InputReturnsTheOutputAfterAFixedDelay) {
  const auto [frames, read_first] = GetParam();
  constexpr int kCycles = 24;
  std::vector<float> played(size_t{frames} * 2 * kCycles), recorded(played.size());
  for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<float>(i % 9973) + 1.0f;
  StreamPosition output, input;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int64_t now = cycle_ns(1000 + int64_t{cycle} * frames);
    float* out = &played[size_t{frames} * 2 * cycle];
    float* in = &recorded[size_t{frames} * 2 * cycle];
    if (read_first) io_->read_input(input, kInputStream, in, frames, 2, now);
    io_->write_output(output, kOutputStream, out, frames, 2, now);
    if (!read_first) io_->read_input(input, kInputStream, in, frames, 2, now);
  }
  const size_t delay = (read_first ? frames : 0) + DeviceIo::kInputMarginFrames;
  for (size_t frame = 0; frame < delay; ++frame) ASSERT_EQ(recorded[2 * frame], 0.0f) << frame;
  for (size_t frame = delay; frame < recorded.size() / 2; ++frame) {
    ASSERT_EQ(recorded[2 * frame], played[2 * (frame - delay)]) << frame;
    ASSERT_EQ(recorded[2 * frame + 1], played[2 * (frame - delay) + 1]) << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Cycles, DeviceIoOrderTest,
                         ::testing::Values(Order{1024, false}, Order{1024, true}, Order{256, false}, Order{256, true}),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           return std::to_string(info.param.frames) + (info.param.read_first ? "ReadFirst" : "WriteFirst");
                         });

// The graph runs the output first, then once the input first: the input steps back one cycle
// (one stretch of silence where it reads again what it read) and keeps that place.
TEST_F(DeviceIoTest, InputStepsBackOnceWhenTheOrderChanges) {
  constexpr UInt32 kFrames = 256;
  constexpr int kCycles = 12;
  std::vector<float> played(kFrames * 2 * kCycles), recorded(played.size());
  for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<float>(i) + 1.0f;
  StreamPosition output, input;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int64_t now = cycle_ns(int64_t{cycle} * kFrames);
    float* out = &played[kFrames * 2 * cycle];
    float* in = &recorded[kFrames * 2 * cycle];
    const bool read_first = cycle >= 4;
    if (read_first) io_->read_input(input, kInputStream, in, kFrames, 2, now);
    io_->write_output(output, kOutputStream, out, kFrames, 2, now);
    if (!read_first) io_->read_input(input, kInputStream, in, kFrames, 2, now);
  }
  const size_t margin = DeviceIo::kInputMarginFrames;
  // Cycles 0 to 3 at the margin; cycle 4 reads frames that were already read (silence); from
  // cycle 5 on, one cycle and the margin behind.
  for (size_t frame = margin; frame < 4 * kFrames; ++frame) ASSERT_EQ(recorded[2 * frame], played[2 * (frame - margin)]);
  for (size_t frame = 4 * kFrames; frame < 5 * kFrames; ++frame) ASSERT_EQ(recorded[2 * frame], 0.0f) << frame;
  for (size_t frame = 5 * kFrames; frame < kCycles * kFrames; ++frame) {
    ASSERT_EQ(recorded[2 * frame], played[2 * (frame - kFrames - margin)]) << frame;
  }
}

// The input runs first in each cycle, as on the daemon's driving node; the output misses one
// cycle (its node was not run). The input reads silence where nothing was written and then comes
// back to one cycle and the margin behind, not a cycle more.
TEST_F(DeviceIoTest, AfterTheOutputMissedACycleTheInputComesBackToItsDelay) {
  constexpr UInt32 kFrames = 256;
  constexpr int kCycles = 12, kMissed = 5;
  std::vector<float> played(kFrames * 2 * kCycles), recorded(played.size());
  for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<float>(i) + 1.0f;
  StreamPosition output, input;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int64_t now = cycle_ns(int64_t{cycle} * kFrames);
    io_->read_input(input, kInputStream, &recorded[kFrames * 2 * cycle], kFrames, 2, now);
    if (cycle != kMissed) io_->write_output(output, kOutputStream, &played[kFrames * 2 * cycle], kFrames, 2, now);
  }
  const size_t delay = kFrames + DeviceIo::kInputMarginFrames;
  for (size_t frame = (kMissed + 3) * kFrames; frame < kCycles * kFrames; ++frame) {
    ASSERT_EQ(recorded[2 * frame], played[2 * (frame - delay)]) << frame;
  }
}

TEST_F(DeviceIoTest, WithoutOutputTheInputFollowsTheClock) {
  std::vector<float> recorded(2 * 512, 1.0f);
  StreamPosition input;
  io_->read_input(input, kInputStream, recorded.data(), 512, 2, cycle_ns(10000));
  EXPECT_EQ(input.next, 10000 - DeviceIo::kInputMarginFrames);
  EXPECT_EQ(recorded, std::vector<float>(2 * 512, 0.0f));
  io_->read_input(input, kInputStream, recorded.data(), 512, 2, cycle_ns(20000));  // the graph skipped ahead
  EXPECT_EQ(input.next, 20000 - DeviceIo::kInputMarginFrames);
}

TEST_F(DeviceIoTest, StoppedIoDropsOutputAndReadsSilence) {
  io_->stop();
  std::vector<float> played(2048, 0.25f), recorded(2048, 1.0f);
  StreamPosition output, input;
  io_->write_output(output, kOutputStream, played.data(), 1024, 2, cycle_ns(0));
  io_->read_input(input, kInputStream, recorded.data(), 1024, 2, cycle_ns(2048));
  EXPECT_EQ(recorded, std::vector<float>(2048, 0.0f));
  io_.reset();
}

TEST_F(DeviceIoTest, CyclesNeitherAllocateNorLock) {
  std::vector<float> buffer(2 * 8192, 0.5f);
  StreamPosition output, input;
  const test::realtime::Counts cycles = test::realtime::count([&] {
    for (int cycle = 0; cycle < 16; ++cycle) {
      const UInt32 frames = cycle % 2 == 0 ? 256 : 8192;  // the largest spans two driver calls
      const int64_t now = cycle_ns(int64_t{cycle} * 8192);
      io_->write_output(output, kOutputStream, buffer.data(), frames, 2, now);
      io_->read_input(input, kInputStream, buffer.data(), frames, 2, now);
    }
  });
  EXPECT_EQ(cycles.allocations, 0u);
  EXPECT_EQ(cycles.locks, 0u);

  // The control: starting IO takes the driver's state lock.
  io_->stop();
  const test::realtime::Counts start = test::realtime::count([&] { io_->start(); });
  EXPECT_GT(start.locks, 0u);
}

}  // namespace
}  // namespace kavren::audiod
