// NullAudio_DoIOOperation runs on the real-time IO thread: it must neither allocate nor take a
// lock. This program counts both, for the calling thread, around the IO entries of the loaded
// plug-in; a control call that does allocate and lock shows that the counters see the plug-in.
#include <vector>

#include "driver_fixture.h"
#include "realtime_counts.h"

namespace kavren::audio::testing {
namespace {

using test::realtime::count;
using test::realtime::Counts;
using RealTimeTest = DriverTest;

TEST_F(RealTimeTest, DoIOOperationNeitherAllocatesNorLocks) {
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);
  std::vector<Float32> buffer(2 * 4096, 0.5f);
  AudioServerPlugInIOCycleInfo info = {};
  const Counts io = count([&] {
    for (int cycle = 0; cycle < 8; ++cycle) {
      info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime = 16384.0 * cycle - 100.0;
      for (UInt32 frames : {512u, 4096u}) {
        EXPECT_EQ(driver().DoIOOperation(ref(), kDevice, kOutputStream, 1, kAudioServerPlugInIOOperationWriteMix,
                                         frames, &info, buffer.data(), nullptr),
                  0);
        EXPECT_EQ(driver().DoIOOperation(ref(), kDevice, kInputStream, 1, kAudioServerPlugInIOOperationReadInput,
                                         frames, &info, buffer.data(), nullptr),
                  0);
      }
    }
  });
  EXPECT_EQ(io.allocations, 0u);
  EXPECT_EQ(io.locks, 0u);

  // The control: a device name is a new string, and the clock reads under the IO lock.
  Float64 sample_time = 0;
  UInt64 host_time = 0, seed = 0;
  const Counts control = count([&] {
    core::release(get(kDevice, kAudioObjectPropertyName).as<CFObject>());
    driver().GetZeroTimeStamp(ref(), kDevice, 1, &sample_time, &host_time, &seed);
  });
  EXPECT_GT(control.allocations, 0u);
  EXPECT_GT(control.locks, 0u);
}

}  // namespace
}  // namespace kavren::audio::testing
