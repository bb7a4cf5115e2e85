// Counters at limits the interface cannot reach in a test's time: this program links the driver's
// objects directly and sets its state.
#include <gtest/gtest.h>

#include "driver_entry.h"

namespace {

// Both ways of adding a reference keep the count at its largest value rather than wrap to 0.
TEST(CounterLimitsTest, ReferencesStopAtTheLargestCount) {
  gPlugIn_RefCount = UINT32_MAX - 1;
  EXPECT_EQ(NullAudio_AddRef(driver_ref()), UINT32_MAX);
  EXPECT_EQ(NullAudio_AddRef(driver_ref()), UINT32_MAX);
  void* out = nullptr;
  EXPECT_EQ(NullAudio_QueryInterface(driver_ref(), kAudioServerPlugInDriverInterfaceUUIDBytes, &out), 0);
  EXPECT_EQ(out, driver_ref());
  EXPECT_EQ(gPlugIn_RefCount, UINT32_MAX);
  EXPECT_EQ(NullAudio_Release(driver_ref()), UINT32_MAX - 1);
  gPlugIn_RefCount = 0;
}

TEST(CounterLimitsTest, StartIOFailsWhenTheClientCountIsFull) {
  gDevice_IOIsRunning = UINT64_MAX;
  EXPECT_EQ(NullAudio_StartIO(driver_ref(), kID_Device, 1), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(gDevice_IOIsRunning, UINT64_MAX);
  EXPECT_EQ(NullAudio_StopIO(driver_ref(), kID_Device, 1), 0);
  EXPECT_EQ(gDevice_IOIsRunning, UINT64_MAX - 1);
  gDevice_IOIsRunning = 0;
}

}  // namespace
