// The IO engine: client counting, the zero time stamps of the device clock, and the loopback ring.
#include <vector>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

// 16,384 frames at 48 kHz on a 1/1 timebase.
constexpr double kPeriod = 1e9 / 48000.0 * 16384.0;
// The exact period is 341,333,333.33 ticks, and this is its whole part, which is what the first
// stamp shows. Multiples of it fall behind the true period ends as the lost thirds add up.
constexpr uint64_t kTicksPerPeriod = 341'333'333;

class IOTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Client 1 is running when a test body begins, so the client count starts at 1 and the device
    // clock is anchored at the current time.
    ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);
  }

  // Interleaved stereo frames whose samples are all distinct and non-zero.
  static std::vector<Float32> signal(uint32_t frames, float base) {
    std::vector<Float32> out(2 * frames);
    for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = base + static_cast<float>(i);
    return out;
  }

  OSStatus io(AudioObjectID stream, UInt32 operation, Float64 sample_time, std::vector<Float32>& buffer) {
    // Reads and writes share this helper, so the time goes into both the input and the output
    // time. The frame count is half the sample count because the buffer is interleaved stereo.
    AudioServerPlugInIOCycleInfo info = {};
    info.mInputTime.mSampleTime = sample_time;
    info.mOutputTime.mSampleTime = sample_time;
    return driver().DoIOOperation(ref(), kDevice, stream, 1, operation, static_cast<UInt32>(buffer.size() / 2),
                                  &info, buffer.data(), nullptr);
  }
  // The frames are taken by value because io() needs a modifiable buffer, and this lets a test
  // pass signal(...) directly.
  OSStatus write(Float64 sample_time, std::vector<Float32> frames) {
    return io(kOutputStream, kAudioServerPlugInIOOperationWriteMix, sample_time, frames);
  }
  std::vector<Float32> read(Float64 sample_time, uint32_t frames) {
    // The buffer starts at -1, so silence written by the driver can be told apart from a buffer it
    // never touched.
    std::vector<Float32> out(2 * frames, -1.0f);
    EXPECT_EQ(io(kInputStream, kAudioServerPlugInIOOperationReadInput, sample_time, out), 0);
    return out;
  }

  struct Stamp {
    Float64 sample_time;
    UInt64 host_time, seed;
  };
  // Calling this is a step of its own, not a mere look: each call may move the device clock on by
  // one period.
  Stamp zero_time_stamp() {
    Stamp stamp{};
    EXPECT_EQ(driver().GetZeroTimeStamp(ref(), kDevice, 1, &stamp.sample_time, &stamp.host_time, &stamp.seed), 0);
    return stamp;
  }
};

TEST_F(IOTest, ReadsSilenceBeforeAnythingWasWritten) {
  EXPECT_EQ(read(0, 512), std::vector<Float32>(1024, 0.0f));
}

TEST_F(IOTest, ReadReturnsWhatWasWrittenForTheSameTimesOnce) {
  const auto frames = signal(512, 1.0f);
  ASSERT_EQ(write(1000, frames), 0);
  EXPECT_EQ(read(1000, 512), frames);
  EXPECT_EQ(read(1000, 512), std::vector<Float32>(1024, 0.0f)) << "reading erases";
}

TEST_F(IOTest, SampleTimesMapToRingSlots) {
  struct Case {
    const char* what;
    Float64 write_time, read_time;
    uint32_t frames;
  };
  // The slot is the truncated time modulo 16384. 16384 * 3 + 5 is 49157 and lands in slot 5.
  // Eleven frames from 16380 fill slots 16380 to 16383 and then 0 to 6. At 2^70 doubles lie 2^18
  // apart, so the added 65536 rounds away, and 2^70 is itself a multiple of 16384, which gives
  // slot 0.
  const Case cases[] = {
      {"across the end of the ring", 16380, 16380, 11},
      {"-1 is the last slot", -1, 16383, 1},
      {"-16384 is slot 0", -16384, 0, 1},
      {"fractions truncate toward zero", 100.7, 100, 4},
      {"negative fractions too", -0.5, 0, 2},
      {"a later period lands in the same slot", 16384 * 3 + 5, 5, 8},
      {"far beyond 64 bits keeps its slot", 0x1p70 + 16384.0 * 4, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto frames = signal(c.frames, 0.5f);
    ASSERT_EQ(write(c.write_time, frames), 0);
    // The read also erases the slots it covers, so the cases can share one ring without seeing
    // each other's samples.
    EXPECT_EQ(read(c.read_time, c.frames), frames);
  }
}

TEST_F(IOTest, WrapAroundFillsTheStartOfTheRing) {
  const auto frames = signal(11, 3.0f);
  ASSERT_EQ(write(16380, frames), 0);
  // Four frames, or 8 samples, fit before the end of the ring. The other 14 samples are the 7
  // frames found from slot 0.
  EXPECT_EQ(read(0, 7), std::vector<Float32>(frames.begin() + 8, frames.end()));
  EXPECT_EQ(read(16380, 4), std::vector<Float32>(frames.begin(), frames.begin() + 8));
}

TEST_F(IOTest, LaterWriteToTheSameSlotWins) {
  ASSERT_EQ(write(7, signal(1, 1.0f)), 0);
  // Time 16391 maps to slot 7 as well. The ring keeps no record of the period a frame belongs to,
  // so a read at time 7 gets the later frame.
  ASSERT_EQ(write(7 + 16384, signal(1, 9.0f)), 0);
  EXPECT_EQ(read(7, 1), signal(1, 9.0f));
}

TEST_F(IOTest, OperationsThatMoveNothing) {
  ASSERT_EQ(write(0, signal(4, 1.0f)), 0);
  auto frames = signal(4, 5.0f);
  EXPECT_EQ(io(kInputStream, kAudioServerPlugInIOOperationWriteMix, 0, frames), 0) << "write on the input is ignored";
  EXPECT_EQ(io(kOutputStream, core::fourcc("cycl"), 0, frames), 0);
  EXPECT_EQ(frames, signal(4, 5.0f));
  std::vector<Float32> none;
  // An empty vector may hand over a null pointer, and with zero frames that is accepted.
  // EntriesCheckDriverAndDevice shows that null with 4 frames is refused.
  EXPECT_EQ(io(kInputStream, kAudioServerPlugInIOOperationReadInput, 0, none), 0);
  EXPECT_EQ(io(kOutputStream, kAudioServerPlugInIOOperationWriteMix, 0, none), 0);
  EXPECT_EQ(io(kBox, kAudioServerPlugInIOOperationReadInput, 0, frames), kBadObject);
  // The first write is still whole, so none of the calls in between wrote to the ring or erased
  // it.
  EXPECT_EQ(read(0, 4), signal(4, 1.0f));
  // A read on the output stream reads the ring as well.
  ASSERT_EQ(write(64, signal(2, 2.0f)), 0);
  auto out = std::vector<Float32>(4);
  EXPECT_EQ(io(kOutputStream, kAudioServerPlugInIOOperationReadInput, 64, out), 0);
  EXPECT_EQ(out, signal(2, 2.0f));
}

TEST_F(IOTest, RingIsClearedOnTheFirstStartOnly) {
  ASSERT_EQ(write(0, signal(2, 1.0f)), 0);
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 2), 0);
  ASSERT_EQ(driver().StopIO(ref(), kDevice, 2), 0);
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 3), 0);  // still running: no clear
  EXPECT_EQ(read(0, 2), signal(2, 1.0f));
  // The read above erased these slots. Without a second write the silence at the end would prove
  // nothing about clearing.
  ASSERT_EQ(write(0, signal(2, 1.0f)), 0);
  ASSERT_EQ(driver().StopIO(ref(), kDevice, 3), 0);
  ASSERT_EQ(driver().StopIO(ref(), kDevice, 1), 0);
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);  // from stopped: cleared
  EXPECT_EQ(read(0, 2), std::vector<Float32>(4, 0.0f));
}

TEST_F(IOTest, ZeroTimeStampAdvancesOnePeriodPerCall) {
  // The clock moves only by hand, so the time now is still the time at which SetUp started the
  // device.
  const uint64_t anchor = clock_.now_ns();
  Stamp stamp = zero_time_stamp();
  EXPECT_EQ(stamp.sample_time, 0.0);
  EXPECT_EQ(stamp.host_time, anchor);
  EXPECT_EQ(stamp.seed, 1u);
  clock_.advance(kTicksPerPeriod - 1);
  EXPECT_EQ(zero_time_stamp().sample_time, 0.0);
  clock_.advance(1);
  stamp = zero_time_stamp();
  EXPECT_EQ(stamp.sample_time, 16384.0);
  EXPECT_EQ(stamp.host_time, anchor + kTicksPerPeriod);

  // Four whole-tick periods make 1,365,333,332 ticks, one short of the true end of the fourth at
  // 1,365,333,333.33. The 10 extra ticks cover that gap without reaching a fifth.
  clock_.advance(3 * kTicksPerPeriod + 10);
  for (int period = 2; period <= 4; ++period) {
    stamp = zero_time_stamp();
    EXPECT_EQ(stamp.sample_time, 16384.0 * period);
    // The expected time comes from the unrounded period, so rounding does not build up: the fourth
    // stamp lies 1,365,333,333 ticks after the anchor.
    EXPECT_EQ(stamp.host_time, static_cast<uint64_t>(period * kPeriod + static_cast<double>(anchor)));
    EXPECT_EQ(stamp.seed, 1u);
  }
  // The clock has not reached the fifth period, so one more call repeats the fourth stamp.
  EXPECT_EQ(zero_time_stamp().sample_time, 16384.0 * 4);
}

TEST_F(IOTest, EntriesCheckDriverAndDevice) {
  int not_the_driver = 0;
  auto* wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&not_the_driver);
  Float64 sample_time = 0;
  UInt64 host_time = 0, seed = 0;
  Boolean will_do = 1, in_place = 0;
  // Each pair has one wrong half, first the driver reference and then the device, so each check is
  // tested on its own.
  for (auto [driver_ref, device] : {std::pair{wrong, kDevice}, std::pair{ref(), kBox}}) {
    EXPECT_EQ(driver().StartIO(driver_ref, device, 1), kBadObject);
    EXPECT_EQ(driver().StopIO(driver_ref, device, 1), kBadObject);
    EXPECT_EQ(driver().GetZeroTimeStamp(driver_ref, device, 1, &sample_time, &host_time, &seed), kBadObject);
    EXPECT_EQ(driver().WillDoIOOperation(driver_ref, device, 1, 0, &will_do, &in_place), kBadObject);
    EXPECT_EQ(driver().BeginIOOperation(driver_ref, device, 1, 0, 0, nullptr), kBadObject);
    // The cycle info and buffer are null here too, yet the answer is still the bad object status.
    EXPECT_EQ(driver().DoIOOperation(driver_ref, device, kInputStream, 1, 0, 0, nullptr, nullptr, nullptr), kBadObject);
    EXPECT_EQ(driver().EndIOOperation(driver_ref, device, 1, 0, 0, nullptr), kBadObject);
  }
  EXPECT_EQ(driver().BeginIOOperation(ref(), kDevice, 1, 0, 0, nullptr), 0);
  EXPECT_EQ(driver().EndIOOperation(ref(), kDevice, 1, 0, 0, nullptr), 0);
  // Missing buffers are refused rather than followed.
  EXPECT_EQ(driver().DoIOOperation(ref(), kDevice, kInputStream, 1, kAudioServerPlugInIOOperationReadInput, 4, nullptr,
                                   nullptr, nullptr),
            kIllegal);
  EXPECT_EQ(driver().GetZeroTimeStamp(ref(), kDevice, 1, nullptr, &host_time, &seed), kIllegal);
}

TEST_F(IOTest, WillDoOnlyReadAndWriteAlwaysInPlace) {
  const std::pair<UInt32, Boolean> cases[] = {{kAudioServerPlugInIOOperationReadInput, 1},
                                              {kAudioServerPlugInIOOperationWriteMix, 1},
                                              {core::fourcc("cycl"), 0},
                                              {core::fourcc("mix "), 0}};
  for (const auto& [operation, expected] : cases) {
    // The start values differ from any expected answer, 9 against 0 or 1 and 0 against 1, so a
    // flag the driver failed to write would be noticed.
    Boolean will_do = 9, in_place = 0;
    EXPECT_EQ(driver().WillDoIOOperation(ref(), kDevice, 1, operation, &will_do, &in_place), 0);
    EXPECT_EQ(will_do, expected);
    EXPECT_EQ(in_place, 1);
    EXPECT_EQ(driver().WillDoIOOperation(ref(), kDevice, 1, operation, nullptr, nullptr), 0);
  }
}

TEST_F(IOTest, ControlsDoNotTouchTheAudio) {
  // A mute, a quarter volume and an inactive input stream would each change the samples if they
  // were applied. The read must still return exactly what was written.
  ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32{1}), 0);
  ASSERT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, Float32{0.25f}), 0);
  ASSERT_EQ(set(kInputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  const auto frames = signal(64, 0.25f);
  ASSERT_EQ(write(128, frames), 0);
  EXPECT_EQ(read(128, 64), frames);
}

}  // namespace
}  // namespace kavren::audio::testing
