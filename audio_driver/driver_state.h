// The driver's objects and its process-wide state. Every object exists from load to unload and
// nothing is ever freed; all state is initialised statically and completed by NullAudio_Initialize.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <kavren/hal/audio_constants.h>
#include <kavren/hal/plugin_interface.h>

// Object IDs. 0 is kAudioObjectUnknown and never names one of ours.
enum : AudioObjectID {
  kID_PlugIn = 1,
  kID_Box = 2,
  kID_Device = 3,
  kID_Stream_Input = 4,
  kID_Volume_Input_Master = 5,
  kID_Mute_Input_Master = 6,
  kID_DataSource_Input_Master = 7,
  kID_Stream_Output = 8,
  kID_Volume_Output_Master = 9,
  kID_Mute_Output_Master = 10,
  kID_DataSource_Output_Master = 11,
  kID_DataDestination_PlayThru_Master = 12,
  kID_Last = kID_DataDestination_PlayThru_Master,
};

// The loopback ring and the device clock period, in frames. A power of two, so that the slot of a
// frame is a mask of its sample time and the IO path divides nothing.
inline constexpr uint32_t kDevice_RingFrames = 16384;
static_assert((kDevice_RingFrames & (kDevice_RingFrames - 1)) == 0);
inline constexpr uint32_t kDevice_ChannelCount = 2;

// The driver reference handed out by the factory: the address of the pointer to the table.
extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;
inline AudioServerPlugInDriverRef driver_ref() { return &gAudioServerPlugInDriverInterfacePtr; }
inline bool is_driver(const void* driver) { return driver == driver_ref(); }

// The state lock guards everything below unless noted; the IO lock only the zero time stamp.
extern pthread_mutex_t gPlugIn_StateMutex;
extern pthread_mutex_t gDevice_IOMutex;

extern UInt32 gPlugIn_RefCount;
extern AudioServerPlugInHostRef gPlugIn_Host;  // written once, in NullAudio_Initialize

// Written under the state lock; atomic because the plug-in's device and owned-object lists read it
// without taking the lock.
extern std::atomic<bool> gBox_Acquired;
extern CFObject gBox_Name;  // owned

extern Float64 gDevice_SampleRate;
extern Float64 gDevice_HostTicksPerFrame;
extern UInt64 gDevice_IOIsRunning;
extern UInt64 gDevice_NumberTimeStamps;  // reset under the state lock, advanced under the IO lock
extern UInt64 gDevice_AnchorHostTime;    // reset under the state lock, read under the IO lock

extern bool gStream_Input_IsActive;
extern bool gStream_Output_IsActive;
extern Float32 gVolume_Input_Master_Value;
extern Float32 gVolume_Output_Master_Value;
extern bool gMute_Input_Master_Value;
extern bool gMute_Output_Master_Value;
extern UInt32 gDataSource_Input_Master_Value;
extern UInt32 gDataSource_Output_Master_Value;
extern UInt32 gDataDestination_PlayThru_Master_Value;

// Interleaved stereo frames; cleared under the state lock, used by the IO thread without a lock.
extern Float32 gKAVREN_Ring[kDevice_RingFrames * kDevice_ChannelCount];

namespace kavren::audio {

// Holds a POSIX mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexLock() { pthread_mutex_unlock(&mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// Holds the state lock for a scope.
class StateLock : public MutexLock {
 public:
  StateLock() : MutexLock(gPlugIn_StateMutex) {}
};

// Reads a field under the state lock.
template <class T>
T read_locked(const T& field) {
  StateLock lock;
  return field;
}

// Stores a value under the state lock unless the field already holds it; true when it changed.
template <class T>
bool store_if_changed(T& field, T value) {
  StateLock lock;
  if (field == value) return false;
  field = value;
  return true;
}

// A value of type T from a caller's unaligned buffer.
template <class T>
T read_data(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Host clock ticks per frame at a sample rate, from the host timebase.
Float64 host_ticks_per_frame(Float64 sample_rate);

}  // namespace kavren::audio
