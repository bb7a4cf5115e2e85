// The plug-in object (ID 1): the root that owns the box and, while the box is acquired, the device.
#include <kavren/core/log.h>
#include <kavren/core/string.h>

#include "property_table.h"

namespace kavren::audio {
namespace {

constexpr AudioObjectPropertySelector kCustomSelector = core::fourcc("PCst");

// The device list and owned objects read the acquired flag without the state lock.
bool box_acquired_unlocked() { return gBox_Acquired.load(std::memory_order_relaxed); }

// The ID the qualifier names: `id` when the qualifier is a string equal to `uid`, else 0.
AudioObjectID translate_uid(const Request& request, const char* uid, AudioObjectID id) {
  const auto* text = core::cast<core::String>(read_data<CFObject>(request.qualifier));
  return text != nullptr && core::compare(text, core::String::constant(uid)) == 0 ? id : kAudioObjectUnknown;
}

// The custom property is a diagnostic hook: a set shows the new value and keeps nothing.
OSStatus show_custom_value(const Request&, const void* data) {
  log::show(read_data<CFObject>(data));
  return 0;
}

constexpr Property kProperties[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    constant(kAudioObjectPropertyClass, kAudioPlugInClassID),
    constant_id(kAudioObjectPropertyOwner, kAudioObjectUnknown),
    constant_text(kAudioObjectPropertyManufacturer, "KAVREN"),
    computed(kAudioObjectPropertyOwnedObjects, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               value.put_ids({kID_Box});
               if (box_acquired_unlocked()) value.put_ids({kID_Device});
               return 0;
             }),
    computed(kAudioPlugInPropertyBoxList, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               value.put_ids({kID_Box});
               return 0;
             }),
    computed(kAudioPlugInPropertyTranslateUIDToBox, ValueKind::kObjectID,
             [](const Request& request, Value& value) {
               value.put(translate_uid(request, "KAVRENAudioBox_UID", kID_Box));
               return 0;
             })
        .qualified(Qualifier::kString),
    computed(kAudioPlugInPropertyDeviceList, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               if (box_acquired_unlocked()) value.put_ids({kID_Device});
               return 0;
             }),
    computed(kAudioPlugInPropertyTranslateUIDToDevice, ValueKind::kObjectID,
             [](const Request& request, Value& value) {
               value.put(translate_uid(request, "KAVRENAudioDevice_UID", kID_Device));
               return 0;
             })
        .qualified(Qualifier::kString),
    // Resources come from the plug-in's own bundle.
    constant_text(kAudioPlugInPropertyResourceBundle, ""),
    computed(kAudioObjectPropertyCustomPropertyInfoList, ValueKind::kCustomPropertyInfo,
             [](const Request&, Value& value) {
               value.put(AudioServerPlugInCustomPropertyInfo{kCustomSelector,
                                                             kAudioServerPlugInCustomPropertyDataTypeCFString,
                                                             kAudioServerPlugInCustomPropertyDataTypeCFPropertyList});
               return 0;
             }),
    constant_text(kCustomSelector, "NullAudio PlugIn Custom Property")
        .qualified(Qualifier::kPropertyList)
        .settable(show_custom_value),
};

}  // namespace

const PropertyTable kPlugInProperties{kProperties};

}  // namespace kavren::audio
