// The box (ID 2): "KAVREN Box". Acquiring or releasing it shows or hides the device in the device
// lists; the acquired flag is kept in the host's storage across restarts.
#include <kavren/core/log.h>
#include <kavren/core/string.h>

#include "host_calls.h"
#include "property_table.h"

namespace kavren::audio {
namespace {

bool acquired_locked() {
  StateLock lock;
  return gBox_Acquired.load();
}

OSStatus get_name(const Request&, Value& value) {
  StateLock lock;
  core::retain(gBox_Name);  // the caller owns what it receives
  value.put(gBox_Name);
  return 0;
}

// Any string, or none; another kind of value is refused, since every client reads the name as text.
OSStatus set_name(const Request&, const void* data) {
  const auto name = read_data<CFObject>(data);
  if (name != nullptr && core::cast<core::String>(name) == nullptr) return kAudioHardwareIllegalOperationError;
  {
    StateLock lock;
    core::retain(name);
    core::release(gBox_Name);
    gBox_Name = name;
  }
  notify(kID_Box, {kAudioObjectPropertyName});  // also when the name did not change
  return 0;
}

// Stores the new flag and writes it to storage under the lock, so storage never lags behind a
// concurrent change; the plug-in's device list is announced from the global queue.
OSStatus set_acquired(const Request&, const void* data) {
  const bool acquired = read_data<UInt32>(data) != 0;
  {
    StateLock lock;
    if (gBox_Acquired.load() == acquired) return 0;
    gBox_Acquired.store(acquired);
    store_box_acquired(acquired);
    notify_soon(kID_PlugIn, kAudioPlugInPropertyDeviceList);
  }
  notify(kID_Box, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList});
  return 0;
}

// Logged on every attempt, before the size is checked.
void log_identify() {
  log::system_log(log::kPriorityNotice,
                  "The identify property has been set on the Box implemented by the NullAudio driver.");
}

constexpr uint64_t kIdentifyDelayNs = 2'000'000'000;

OSStatus set_identify(const Request&, const void*) {
  notify_after(kIdentifyDelayNs, kID_Box, kAudioObjectPropertyIdentify);
  return 0;
}

constexpr Property kProperties[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    constant(kAudioObjectPropertyClass, kAudioBoxClassID),
    constant_id(kAudioObjectPropertyOwner, kID_PlugIn),
    computed(kAudioObjectPropertyName, ValueKind::kString, get_name).settable(set_name),
    constant_text(kAudioObjectPropertyModelName, "KAVREN Audio"),
    constant_text(kAudioObjectPropertyManufacturer, "KAVREN"),
    kEmptyOwnedObjects,
    constant(kAudioObjectPropertyIdentify, 0).settable(set_identify).announced_by(log_identify),
    constant_text(kAudioObjectPropertySerialNumber, "00000001"),
    constant_text(kAudioObjectPropertyFirmwareVersion, "1.0"),
    constant_text(kAudioBoxPropertyBoxUID, "KAVRENAudioBox_UID"),
    constant(kAudioBoxPropertyTransportType, kAudioDeviceTransportTypeVirtual),
    constant(kAudioBoxPropertyHasAudio, 1),
    constant(kAudioBoxPropertyHasVideo, 0),
    constant(kAudioBoxPropertyHasMIDI, 0),
    constant(kAudioBoxPropertyIsProtected, 0),
    computed(kAudioBoxPropertyAcquired, ValueKind::kUInt32,
             [](const Request&, Value& value) {
               value.put(UInt32{acquired_locked() ? 1u : 0u});
               return 0;
             })
        .settable(set_acquired),
    constant(kAudioBoxPropertyAcquisitionFailed, 0),
    // While acquired, the device list must fit whole; it is not truncated.
    computed(kAudioBoxPropertyDeviceList, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               if (acquired_locked()) value.put_ids({kID_Device});
               return 0;
             })
        .whole(),
};

}  // namespace

const PropertyTable kBoxProperties{kProperties};

}  // namespace kavren::audio
