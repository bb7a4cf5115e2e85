// The five property entries. Each checks its arguments in a fixed order, routes by object ID to
// the object's table and applies the size rules there, so every object kind follows them alike.
#include <cstring>

#include <kavren/core/string.h>
#include <kavren/core/log.h>

#include "driver_entry.h"
#include "property_table.h"

namespace kavren::audio {
namespace {

// Routing: object ID -> the table of its kind.
const PropertyTable* table_for(AudioObjectID object) {
  switch (object) {
    case kID_PlugIn: return &kPlugInProperties;
    case kID_Box: return &kBoxProperties;
    case kID_Device: return &kDeviceProperties;
    case kID_Stream_Input:
    case kID_Stream_Output: return &kStreamProperties;
    case kID_Volume_Input_Master:
    case kID_Volume_Output_Master: return &kVolumeProperties;
    case kID_Mute_Input_Master:
    case kID_Mute_Output_Master: return &kMuteProperties;
    case kID_DataSource_Input_Master:
    case kID_DataSource_Output_Master:
    case kID_DataDestination_PlayThru_Master: return &kSelectorProperties;
    default: return nullptr;
  }
}

const Property* find(const PropertyTable& table, AudioObjectPropertySelector selector) {
  for (const Property& property : table) {
    if (property.selector == selector) return &property;
  }
  return nullptr;
}

bool is_present(const Property& property, const AudioObjectPropertyAddress& address) {
  switch (property.presence) {
    case Presence::kAlways: return true;
    case Presence::kInOutScope:
      return address.mScope == kAudioObjectPropertyScopeInput || address.mScope == kAudioObjectPropertyScopeOutput;
    case Presence::kNamedElement: return address.mElement <= 2;
  }
  return false;
}

UInt32 qualifier_size(Qualifier qualifier) {
  switch (qualifier) {
    case Qualifier::kNone: return 0;
    case Qualifier::kItem: return sizeof(UInt32);
    case Qualifier::kString:
    case Qualifier::kPropertyList: return sizeof(CFObject);
  }
  return 0;
}

// '!siz' unless the qualifier the property needs is present with its exact size.
OSStatus check_qualifier(const Property& property, UInt32 size, const void* data) {
  if (property.qualifier == Qualifier::kNone) return 0;
  return data != nullptr && size == qualifier_size(property.qualifier) ? 0 : kAudioHardwareBadPropertySizeError;
}

// The diagnostic qualifier of a custom property is written out on every use.
void show_qualifier(const Property& property, const void* data) {
  if (property.qualifier != Qualifier::kPropertyList) return;
  CFObject qualifier = nullptr;
  std::memcpy(&qualifier, data, sizeof qualifier);
  log::show(qualifier);
}

// The whole value: a constant of the table or what the getter produces.
OSStatus produce(const Property& property, const Request& request, Value& value) {
  if (property.get != nullptr) return property.get(request, value);
  if (property.text != nullptr) {
    value.put(static_cast<CFObject>(core::String::constant(property.text)));
  } else {
    value.put(property.constant);
  }
  return 0;
}

// The object's property for an address, after the checks every entry shares: driver, address
// and the extra out pointers (all non-null), object ID, selector.
struct Lookup {
  OSStatus status;
  const Property* property;
};
Lookup look_up(void* driver, AudioObjectID object, const AudioObjectPropertyAddress* address,
               bool pointers_present) {
  if (!is_driver(driver)) return {kAudioHardwareBadObjectError, nullptr};
  if (address == nullptr || !pointers_present) return {kAudioHardwareIllegalOperationError, nullptr};
  const PropertyTable* table = table_for(object);
  if (table == nullptr) return {kAudioHardwareBadObjectError, nullptr};
  const Property* property = find(*table, address->mSelector);
  if (property == nullptr) return {kAudioHardwareUnknownPropertyError, nullptr};
  return {0, property};
}

}  // namespace
}  // namespace kavren::audio

using namespace kavren::audio;

Boolean NullAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                              const AudioObjectPropertyAddress* address) {
  const Lookup found = look_up(driver, objectID, address, true);
  return found.property != nullptr && is_present(*found.property, *address);
}

OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                      const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  const Lookup found = look_up(driver, objectID, address, outIsSettable != nullptr);
  if (found.status != 0) return found.status;
  *outIsSettable = found.property->set != nullptr;
  return 0;
}

OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                       const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32* outDataSize) {
  const Lookup found = look_up(driver, objectID, address, outDataSize != nullptr);
  if (found.status != 0) return found.status;
  const Property& property = *found.property;
  if (property.qualifier == Qualifier::kPropertyList) {
    if (OSStatus status = check_qualifier(property, qualifierDataSize, qualifierData)) return status;
    show_qualifier(property, qualifierData);
  }
  if (!kavren::hal::is_list(property.kind)) {
    *outDataSize = kavren::hal::value_size(property.kind);
    return 0;
  }
  // A list's size is that of the whole list, which is cheap to produce and holds no references.
  Value value;
  const Request request{objectID, *address, nullptr, nullptr};
  if (OSStatus status = produce(property, request, value)) return status;
  *outDataSize = value.size();
  return 0;
}

OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize,
                                   void* outData) {
  const Lookup found = look_up(driver, objectID, address, outDataSize != nullptr && outData != nullptr);
  if (found.status != 0) return found.status;
  const Property& property = *found.property;
  if (OSStatus status = check_qualifier(property, qualifierDataSize, qualifierData)) return status;
  const UInt32 size = kavren::hal::value_size(property.kind);
  const bool list = kavren::hal::is_list(property.kind);
  // A fixed value needs room for all of it before anything is made (a string is a new reference).
  if (!list && inDataSize < size) return kAudioHardwareBadPropertySizeError;
  show_qualifier(property, qualifierData);

  Value value;
  const Request request{objectID, *address, qualifierData, outData};
  if (OSStatus status = produce(property, request, value)) return status;
  UInt32 written = value.size();
  if (list && written > inDataSize) {
    if (property.whole_list) return kAudioHardwareBadPropertySizeError;
    written = inDataSize / size * size;  // whole entries only
  }
  std::memcpy(outData, value.data(), written);
  *outDataSize = written;
  return 0;
}

OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 inDataSize, const void* inData) {
  const Lookup found = look_up(driver, objectID, address, true);
  if (found.status != 0) return found.status;
  const Property& property = *found.property;
  if (property.set == nullptr) return kAudioHardwareUnknownPropertyError;
  if (property.before_set != nullptr) property.before_set();
  if (OSStatus status = check_qualifier(property, qualifierDataSize, qualifierData)) return status;
  if (inDataSize != kavren::hal::value_size(property.kind)) return kAudioHardwareBadPropertySizeError;
  if (inData == nullptr) return kAudioHardwareIllegalOperationError;
  show_qualifier(property, qualifierData);
  const Request request{objectID, *address, qualifierData, nullptr};
  return property.set(request, inData);
}
