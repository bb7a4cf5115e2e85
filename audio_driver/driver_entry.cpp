// The factory, the interface table, reference counting, initialisation, device management and the
// sample-rate change the host performs.
#include "driver_entry.h"

#include <cstring>

#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <kavren/core/uuid.h>
#include <kavren/hal/audio_constants.h>

#include "host_calls.h"
#include "sample_rate.h"

namespace {

AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    NullAudio_QueryInterface,
    NullAudio_AddRef,
    NullAudio_Release,
    NullAudio_Initialize,
    NullAudio_CreateDevice,
    NullAudio_DestroyDevice,
    NullAudio_AddDeviceClient,
    NullAudio_RemoveDeviceClient,
    NullAudio_PerformDeviceConfigurationChange,
    NullAudio_AbortDeviceConfigurationChange,
    NullAudio_HasProperty,
    NullAudio_IsPropertySettable,
    NullAudio_GetPropertyDataSize,
    NullAudio_GetPropertyData,
    NullAudio_SetPropertyData,
    NullAudio_StartIO,
    NullAudio_StopIO,
    NullAudio_GetZeroTimeStamp,
    NullAudio_WillDoIOOperation,
    NullAudio_BeginIOOperation,
    NullAudio_DoIOOperation,
    NullAudio_EndIOOperation,
};

kavren::core::UuidBytes uuid_bytes(const CFUUIDBytes& bytes) {
  kavren::core::UuidBytes out;
  std::memcpy(out.data(), bytes.byte, out.size());
  return out;
}

// Compared as UUID objects: a value of another type never equals a UUID.
bool is_uuid(CFObject value, const CFUUIDBytes& bytes) {
  return value != nullptr && kavren::core::equal(value, kavren::core::Uuid::constant(uuid_bytes(bytes)));
}

// One more interface reference. At the largest count it stays there rather than wrap to 0.
ULONG add_reference() {
  kavren::audio::StateLock lock;
  if (gPlugIn_RefCount < UINT32_MAX) ++gPlugIn_RefCount;
  return gPlugIn_RefCount;
}

// Restores the acquired flag from a stored Boolean, or from a number read as a signed 32-bit
// integer; any other value leaves it as it is.
void restore_box_acquired(CFObject stored) {
  if (const auto* flag = kavren::core::cast<kavren::core::Boolean>(stored)) {
    gBox_Acquired = flag->value();
  } else if (const auto* number = kavren::core::cast<kavren::core::Number>(stored)) {
    gBox_Acquired = number->int32_value() != 0;
  }
}

}  // namespace

AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

void* NullAudio_Create(void* allocator, CFObject requestedTypeUUID) {
  (void)allocator;
  return is_uuid(requestedTypeUUID, kAudioServerPlugInTypeUUIDBytes) ? driver_ref() : nullptr;
}

HRESULT NullAudio_QueryInterface(void* driver, REFIID uuid, void** outInterface) {
  if (!is_driver(driver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  const kavren::core::Ref<kavren::core::Uuid> requested = kavren::core::Uuid::make(uuid_bytes(uuid));
  if (!requested) return kAudioHardwareIllegalOperationError;
  if (!is_uuid(requested.get(), IUnknownUUIDBytes) && !is_uuid(requested.get(), kAudioServerPlugInDriverInterfaceUUIDBytes)) {
    return E_NOINTERFACE;
  }
  add_reference();
  *outInterface = driver_ref();
  return 0;
}

ULONG NullAudio_AddRef(void* driver) {
  return is_driver(driver) ? add_reference() : 0;
}

ULONG NullAudio_Release(void* driver) {
  if (!is_driver(driver)) return 0;
  kavren::audio::StateLock lock;
  if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
  return gPlugIn_RefCount;
}

// Called once by the host before any other traffic, so it writes the state without the lock.
OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!is_driver(driver)) return kAudioHardwareBadObjectError;
  gPlugIn_Host = host;
  if (host != nullptr && host->CopyFromStorage != nullptr) {
    CFObject stored = nullptr;
    host->CopyFromStorage(host, kavren::core::String::constant(kavren::audio::kBoxAcquiredKey), &stored);
    restore_box_acquired(stored);
    kavren::core::release(stored);
  }
  if (gBox_Name == nullptr) gBox_Name = kavren::core::String::constant("KAVREN Box");
  gDevice_HostTicksPerFrame = kavren::audio::host_ticks_per_frame(gDevice_SampleRate);
  return 0;
}

OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFObject, const AudioServerPlugInClientInfo*,
                                AudioObjectID*) {
  return is_driver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) {
  return is_driver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

// Clients are not tracked: the entries only check that they are about our device.
OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo*) {
  return is_driver(driver) && deviceObjectID == kID_Device ? 0 : kAudioHardwareBadObjectError;
}

OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                      const AudioServerPlugInClientInfo*) {
  return is_driver(driver) && deviceObjectID == kID_Device ? 0 : kAudioHardwareBadObjectError;
}

// The host performs a sample-rate change the driver requested, with IO stopped. Nothing is
// notified from here: a set of the device's rate already announced it, and a set of a stream's
// format announces nothing.
OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                    UInt64 changeAction, void*) {
  const auto rate = static_cast<Float64>(changeAction);  // exact for every action that can pass
  if (!is_driver(driver) || deviceObjectID != kID_Device || !kavren::audio::is_supported_rate(rate)) {
    return kAudioHardwareBadObjectError;
  }
  const Float64 ticks_per_frame = kavren::audio::host_ticks_per_frame(rate);
  kavren::audio::StateLock lock;
  gDevice_SampleRate = rate;
  gDevice_HostTicksPerFrame = ticks_per_frame;
  return 0;
}

OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                  UInt64, void*) {
  return is_driver(driver) && deviceObjectID == kID_Device ? 0 : kAudioHardwareBadObjectError;
}
