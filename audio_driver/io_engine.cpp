// The device's IO: the client count that starts and stops the clock, the zero time stamps of the
// clock, and the IO operations that move audio through the loopback ring.
#include <cstring>

#include <kavren/core/clock.h>
#include <kavren/hal/audio_constants.h>

#include "driver_entry.h"
#include "loopback_ring.h"

namespace {

bool is_device(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  return is_driver(driver) && device == kID_Device;
}

}  // namespace

// The first client clears the ring and anchors the clock at the current host time.
OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32) {
  if (!is_device(driver, deviceObjectID)) return kAudioHardwareBadObjectError;
  kavren::audio::StateLock lock;
  if (gDevice_IOIsRunning == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  if (gDevice_IOIsRunning++ == 0) {
    std::memset(gKAVREN_Ring, 0, sizeof gKAVREN_Ring);
    gDevice_NumberTimeStamps = 0;
    gDevice_AnchorHostTime = kavren::core::host_ticks();
  }
  return 0;
}

// Ring and clock keep their contents until the next first start.
OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32) {
  if (!is_device(driver, deviceObjectID)) return kAudioHardwareBadObjectError;
  kavren::audio::StateLock lock;
  if (gDevice_IOIsRunning == 0) return kAudioHardwareIllegalOperationError;
  --gDevice_IOIsRunning;
  return 0;
}

// The clock has no hardware: a zero time stamp every ring length of frames, on the host clock. It
// advances by at most one period per call, so the host sees every period in turn.
OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  if (!is_device(driver, deviceObjectID)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  kavren::audio::MutexLock lock(gDevice_IOMutex);
  const UInt64 now = kavren::core::host_ticks();
  const Float64 ticks_per_period = gDevice_HostTicksPerFrame * kDevice_RingFrames;
  const auto next = static_cast<UInt64>(ticks_per_period * static_cast<Float64>(gDevice_NumberTimeStamps + 1)) +
                    gDevice_AnchorHostTime;
  if (now >= next) ++gDevice_NumberTimeStamps;
  const auto periods = static_cast<Float64>(gDevice_NumberTimeStamps);
  *outSampleTime = periods * kDevice_RingFrames;
  *outHostTime = static_cast<UInt64>(periods * ticks_per_period + static_cast<Float64>(gDevice_AnchorHostTime));
  *outSeed = 1;
  return 0;
}

OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32,
                                     UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!is_device(driver, deviceObjectID)) return kAudioHardwareBadObjectError;
  const bool will_do = operationID == kAudioServerPlugInIOOperationReadInput ||
                       operationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDo != nullptr) *outWillDo = will_do;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return 0;
}

OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32, UInt32,
                                    UInt32, const AudioServerPlugInIOCycleInfo*) {
  return is_device(driver, deviceObjectID) ? 0 : kAudioHardwareBadObjectError;
}

// Runs on the host's real-time IO thread: no lock, no allocation, nothing that can block, and
// one pass over the buffer. The host issues one operation at a time, so the ring needs no lock.
OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 AudioObjectID streamObjectID, UInt32, UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer, void*) {
  if (!is_device(driver, deviceObjectID)) return kAudioHardwareBadObjectError;
  if (streamObjectID != kID_Stream_Input && streamObjectID != kID_Stream_Output) return kAudioHardwareBadObjectError;
  if (ioBufferFrameSize == 0) return 0;
  const bool write = operationID == kAudioServerPlugInIOOperationWriteMix && streamObjectID == kID_Stream_Output;
  const bool read = operationID == kAudioServerPlugInIOOperationReadInput;
  if (!write && !read) return 0;
  if (ioCycleInfo == nullptr || ioMainBuffer == nullptr) return kAudioHardwareIllegalOperationError;
  if (write) {
    kavren::audio::ring_write(static_cast<const Float32*>(ioMainBuffer), ioBufferFrameSize,
                              ioCycleInfo->mOutputTime.mSampleTime);
  } else {
    kavren::audio::ring_read(static_cast<Float32*>(ioMainBuffer), ioBufferFrameSize,
                             ioCycleInfo->mInputTime.mSampleTime);
  }
  return 0;
}

OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32, UInt32,
                                  UInt32, const AudioServerPlugInIOCycleInfo*) {
  return is_device(driver, deviceObjectID) ? 0 : kAudioHardwareBadObjectError;
}
