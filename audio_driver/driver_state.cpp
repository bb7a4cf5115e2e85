/*
 * Defines the storage behind the driver's shared state with its values at load, and converts a
 * sample rate into host clock ticks per frame.
 */
#include "driver_state.h"

#include <kavren/core/clock.h>

pthread_mutex_t gPlugIn_StateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gDevice_IOMutex = PTHREAD_MUTEX_INITIALIZER;

UInt32 gPlugIn_RefCount = 0;
AudioServerPlugInHostRef gPlugIn_Host = nullptr;

std::atomic<bool> gBox_Acquired{true};
CFObject gBox_Name = nullptr;

Float64 gDevice_SampleRate = 48000.0;
// At 0 a clock period has no length, so this must be set before IO starts.
Float64 gDevice_HostTicksPerFrame = 0.0;
UInt64 gDevice_IOIsRunning = 0;
UInt64 gDevice_NumberTimeStamps = 0;
UInt64 gDevice_AnchorHostTime = 0;

bool gStream_Input_IsActive = true;
bool gStream_Output_IsActive = true;
Float32 gVolume_Input_Master_Value = 0.0f;
Float32 gVolume_Output_Master_Value = 0.0f;
bool gMute_Input_Master_Value = false;
bool gMute_Output_Master_Value = false;
UInt32 gDataSource_Input_Master_Value = 0;
UInt32 gDataSource_Output_Master_Value = 0;
UInt32 gDataDestination_PlayThru_Master_Value = 0;

Float32 gKAVREN_Ring[kDevice_RingFrames * kDevice_ChannelCount] = {};

namespace kavren::audio {

Float64 host_ticks_per_frame(Float64 sample_rate) {
  const core::Timebase timebase = core::host_timebase();
  // Numer/denom is nanoseconds per tick, so 125/3 gives 24,000,000 ticks per second, or 500 per
  // frame at 48000 Hz.
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1000000000.0 /
         sample_rate;
}

}  // namespace kavren::audio
