// The seven controls: input and output volume (5, 9), mute (6, 10), data source (7, 11) and the
// play-through destination (12). They keep and announce their values; none of them acts on audio.
#include <kavren/core/string.h>

#include "host_calls.h"
#include "property_table.h"
#include "volume_scale.h"

namespace kavren::audio {
namespace {

// Items are numbered 0 to 3. The setter, the name lookup and the list of available items all use
// this bound, so changing it keeps them in step.
constexpr UInt32 kLastItem = 3;

// Only picks the variable and takes no lock. Callers hand the reference to read_locked or
// store_if_changed instead of reading it directly, and new code must do the same. Any ID but the
// input control's selects the output value.
Float32& volume_of(AudioObjectID control) {
  return control == kID_Volume_Input_Master ? gVolume_Input_Master_Value : gVolume_Output_Master_Value;
}
bool& mute_of(AudioObjectID control) {
  return control == kID_Mute_Input_Master ? gMute_Input_Master_Value : gMute_Output_Master_Value;
}
// The play-through destination is the default case, so an unexpected ID would read or change its
// item.
UInt32& item_of(AudioObjectID control) {
  switch (control) {
    case kID_DataSource_Input_Master: return gDataSource_Input_Master_Value;
    case kID_DataSource_Output_Master: return gDataSource_Output_Master_Value;
    default: return gDataDestination_PlayThru_Master_Value;
  }
}

// The output volume, mute and data source have no case of their own and fall to the default.
AudioObjectPropertyScope scope_of(AudioObjectID control) {
  switch (control) {
    case kID_Volume_Input_Master:
    case kID_Mute_Input_Master:
    case kID_DataSource_Input_Master: return kAudioObjectPropertyScopeInput;
    case kID_DataDestination_PlayThru_Master: return kAudioObjectPropertyScopePlayThrough;
    default: return kAudioObjectPropertyScopeOutput;
  }
}

// Rows every control shares after its two class rows.
constexpr Property kOwner = constant_id(kAudioObjectPropertyOwner, kID_Device);
// Computed per request, because input and output controls share one set of rows and differ in
// scope only by the object asked about.
constexpr Property kScope = computed(kAudioControlPropertyScope, ValueKind::kUInt32, [](const Request& request, Value& value) {
  value.put(scope_of(request.object));
  return 0;
});
constexpr Property kElement = constant(kAudioControlPropertyElement, kAudioObjectPropertyElementMain);

// Volume: the scalar is stored; decibels are derived from it outside the lock.
OSStatus store_volume(const Request& request, Float32 scalar) {
  // One stored value lies behind both properties, so a change through either is announced for
  // both. Storing an equal value announces nothing.
  if (store_if_changed(volume_of(request.object), scalar)) {
    notify(request.object, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue});
  }
  return 0;
}

// The conversions are in/out: the Float32 in the caller's buffer is replaced by its conversion.
template <float (*Convert)(float)>
OSStatus convert_in_place(const Request& request, Value& value) {
  // Works on the number the caller passes in and neither reads nor changes the control's own
  // volume. The input is read before put runs, which matters because the result goes back to the
  // same buffer.
  value.put(Convert(read_data<Float32>(request.data_in)));
  return 0;
}

constexpr Property kVolume[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioLevelControlClassID),
    constant(kAudioObjectPropertyClass, kAudioVolumeControlClassID),
    kOwner,
    kEmptyOwnedObjects,
    kScope,
    kElement,
    computed(kAudioLevelControlPropertyScalarValue, ValueKind::kFloat32,
             [](const Request& request, Value& value) {
               value.put(read_locked(volume_of(request.object)));
               return 0;
             })
        .settable([](const Request& request, const void* data) {
          // Clamped before the comparison, so a request beyond the range that clamps to the
          // current value counts as no change.
          return store_volume(request, clamp_scalar(read_data<Float32>(data)));
        }),
    computed(kAudioLevelControlPropertyDecibelValue, ValueKind::kFloat32,
             [](const Request& request, Value& value) {
               value.put(scalar_to_decibels(read_locked(volume_of(request.object))));
               return 0;
             })
        .settable([](const Request& request, const void* data) {
          // Decibels are turned into a scalar first, so reading them back gives a value derived
          // again from the scalar and may differ slightly by rounding.
          return store_volume(request, decibels_to_scalar(read_data<Float32>(data)));
        }),
    computed(kAudioLevelControlPropertyDecibelRange, ValueKind::kValueRange,
             [](const Request&, Value& value) {
               value.put(AudioValueRange{kMinDecibels, kMaxDecibels});
               return 0;
             }),
    computed(kAudioLevelControlPropertyConvertScalarToDecibels, ValueKind::kFloat32,
             convert_in_place<scalar_to_decibels>),
    computed(kAudioLevelControlPropertyConvertDecibelsToScalar, ValueKind::kFloat32,
             convert_in_place<decibels_to_scalar>),
};

constexpr Property kMute[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioBooleanControlClassID),
    constant(kAudioObjectPropertyClass, kAudioMuteControlClassID),
    kOwner,
    kEmptyOwnedObjects,
    kScope,
    kElement,
    computed(kAudioBooleanControlPropertyValue, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(UInt32{read_locked(mute_of(request.object)) ? 1u : 0u});
               return 0;
             })
        .settable([](const Request& request, const void* data) {
          // Reduced to a bool before comparing, so any nonzero number means muted, and setting 2
          // when the control already holds 1 changes nothing.
          if (store_if_changed(mute_of(request.object), read_data<UInt32>(data) != 0)) {
            notify(request.object, {kAudioBooleanControlPropertyValue});
          }
          return 0;
        }),
};

// The range is checked before any state is touched: 3 is accepted, 4 is refused and leaves the
// selection as it was. The value is unsigned, so there is no lower bound to test.
OSStatus set_item(const Request& request, const void* data) {
  const auto item = read_data<UInt32>(data);
  if (item > kLastItem) return kAudioHardwareIllegalOperationError;
  if (store_if_changed(item_of(request.object), item)) {
    notify(request.object, {kAudioSelectorControlPropertyCurrentItem});
  }
  return 0;
}

// The item comes from the qualifier and not from the current selection, so a client can name any
// item without selecting it. Qualifier 2 gives "Data Source Item 2", and the play-through
// destination uses the same wording.
OSStatus get_item_name(const Request& request, Value& value) {
  const auto item = read_data<UInt32>(request.qualifier);
  if (item > kLastItem) return kAudioHardwareIllegalOperationError;
  // detach gives up the reference without releasing it, so it passes to whoever receives the
  // value.
  value.put(static_cast<CFObject>(core::format_string("Data Source Item %d", static_cast<int>(item)).detach()));
  return 0;
}

// Serves three controls: both data sources and the play-through destination. Their class differs,
// so that row is computed where the other tables have a constant.
constexpr Property kSelector[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioSelectorControlClassID),
    computed(kAudioObjectPropertyClass, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(request.object == kID_DataDestination_PlayThru_Master ? kAudioDataDestinationControlClassID
                                                                               : kAudioDataSourceControlClassID);
               return 0;
             }),
    kOwner,
    kEmptyOwnedObjects,
    kScope,
    kElement,
    computed(kAudioSelectorControlPropertyCurrentItem, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(read_locked(item_of(request.object)));
               return 0;
             })
        .settable(set_item),
    computed(kAudioSelectorControlPropertyAvailableItems, ValueKind::kUInt32List,
             [](const Request&, Value& value) {
               // Each put adds one entry, giving the list 0, 1, 2, 3.
               for (UInt32 item = 0; item <= kLastItem; ++item) value.put(item);
               return 0;
             }),
    computed(kAudioSelectorControlPropertyItemName, ValueKind::kString, get_item_name).qualified(Qualifier::kItem),
};

}  // namespace

// There is one table per kind of control, not per control. The handlers tell input from output by
// request.object, so a table must only be used with the IDs its helper functions know.
const PropertyTable kVolumeProperties{kVolume};
const PropertyTable kMuteProperties{kMute};
const PropertyTable kSelectorProperties{kSelector};

}  // namespace kavren::audio
