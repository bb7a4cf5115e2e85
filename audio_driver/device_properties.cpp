// The device (ID 3): "KAVREN 麦克风", a virtual loopback device with one input and one output
// stream of two channels. Its only settable property is the nominal sample rate.
#include <kavren/core/bundle.h>
#include <kavren/core/string.h>
#include <kavren_ids.h>

#include "host_calls.h"
#include "property_table.h"
#include "sample_rate.h"

namespace kavren::audio {

// Returns whether a change was asked for, so the caller can decide whether to announce it. It does
// not check that the rate is supported; callers must do that first. Nothing is stored here:
// gDevice_SampleRate takes the new rate in NullAudio_PerformDeviceConfigurationChange, once the
// host carries out the request.
bool request_rate_if_changed(Float64 rate) {
  if (rate == read_locked(gDevice_SampleRate)) return false;
  request_sample_rate(rate);
  return true;
}

namespace {

// Streams and owned objects depend on the scope asked about.
OSStatus get_streams(const Request& request, Value& value) {
  switch (request.address.mScope) {
    case kAudioObjectPropertyScopeGlobal: value.put_ids({kID_Stream_Input, kID_Stream_Output}); break;
    case kAudioObjectPropertyScopeInput: value.put_ids({kID_Stream_Input}); break;
    case kAudioObjectPropertyScopeOutput: value.put_ids({kID_Stream_Output}); break;
    // Another scope is not an error: the list stays empty and the call succeeds.
    default: break;
  }
  return 0;
}

OSStatus get_owned_objects(const Request& request, Value& value) {
  switch (request.address.mScope) {
    case kAudioObjectPropertyScopeGlobal:
      // The global list is the input list, the output list and the play-through destination: 4 + 4
      // + 1 = 9 objects. The destination shows up under no other scope. A new control has to be
      // added here, under its own scope and in the control list below.
      value.put_ids({kID_Stream_Input, kID_Volume_Input_Master, kID_Mute_Input_Master, kID_DataSource_Input_Master,
                     kID_Stream_Output, kID_Volume_Output_Master, kID_Mute_Output_Master,
                     kID_DataSource_Output_Master, kID_DataDestination_PlayThru_Master});
      break;
    case kAudioObjectPropertyScopeInput:
      value.put_ids({kID_Stream_Input, kID_Volume_Input_Master, kID_Mute_Input_Master, kID_DataSource_Input_Master});
      break;
    case kAudioObjectPropertyScopeOutput:
      value.put_ids({kID_Stream_Output, kID_Volume_Output_Master, kID_Mute_Output_Master,
                     kID_DataSource_Output_Master});
      break;
    default: break;
  }
  return 0;
}

OSStatus get_element_name(const Request& request, Value& value) {
  static constexpr const char* kNames[] = {"Master", "Left", "Right"};
  // Element 0 is the device as a whole, 1 and 2 are its channels. The bound keeps a larger number
  // from indexing past the three names.
  const UInt32 element = request.address.mElement;
  value.put(static_cast<CFObject>(core::String::constant(element < 3 ? kNames[element] : "unknown")));
  return 0;
}

// The icon is a resource of the driver's own bundle, found by its identifier.
OSStatus get_icon(const Request&, Value& value) {
  const core::Bundle* bundle = core::find_bundle(kAudioDriverBundleId);
  // The file name must match the resource in the bundle. If it is not found, the client gets an
  // error and not a null URL.
  core::Ref<core::Url> url = core::copy_resource_url(bundle, "DeviceIcon.icns");
  if (!url) return kAudioHardwareUnspecifiedError;
  // Ref would release the URL at the end of this function; detach prevents that and leaves the
  // reference to the receiver.
  value.put(static_cast<CFObject>(url.detach()));
  return 0;
}

OSStatus set_sample_rate(const Request&, const void* data) {
  const auto rate = read_data<Float64>(data);
  // Refused before anything is requested, so the host is not asked to stop IO for a rate that
  // NullAudio_PerformDeviceConfigurationChange would then reject.
  if (!is_supported_rate(rate)) return kAudioHardwareIllegalOperationError;
  // Setting the rate already in use succeeds silently, with neither a request nor a notification.
  if (request_rate_if_changed(rate)) notify(kID_Device, {kAudioDevicePropertyNominalSampleRate});
  return 0;
}

// The tag says the channels are given by the descriptions, so the bitmap is 0 and the count, 2,
// must equal the number of descriptions that follow. Their order is the order of the channels in a
// frame: left, then right.
constexpr AudioChannelLayout kStereoLayout = {
    kAudioChannelLayoutTag_UseChannelDescriptions,
    0,
    2,
    {{kAudioChannelLabel_Left, 0, {0.0f, 0.0f, 0.0f}}, {kAudioChannelLabel_Right, 0, {0.0f, 0.0f, 0.0f}}},
};

constexpr Property kProperties[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    constant(kAudioObjectPropertyClass, kAudioDeviceClassID),
    constant_id(kAudioObjectPropertyOwner, kID_PlugIn),
    computed(kAudioObjectPropertyName, ValueKind::kString,
             [](const Request&, Value& value) {
               // A new string is made for each request and detached, so its reference goes to the
               // receiver and nothing is kept here.
               value.put(static_cast<CFObject>(core::String::make("KAVREN 麦克风").detach()));
               return 0;
             }),
    constant_text(kAudioObjectPropertyManufacturer, "KAVREN"),
    computed(kAudioObjectPropertyOwnedObjects, ValueKind::kObjectIDList, get_owned_objects),
    computed(kAudioObjectPropertyElementName, ValueKind::kString, get_element_name).present(Presence::kNamedElement),
    computed(kAudioObjectPropertyControlList, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               // The same objects as the global owned list, less the two streams: seven controls,
               // whatever scope is asked about. Keep it in step with get_owned_objects.
               value.put_ids({kID_Volume_Input_Master, kID_Mute_Input_Master, kID_DataSource_Input_Master,
                              kID_Volume_Output_Master, kID_Mute_Output_Master, kID_DataSource_Output_Master,
                              kID_DataDestination_PlayThru_Master});
               return 0;
             }),
    constant_text(kAudioDevicePropertyDeviceUID, "KAVRENAudioDevice_UID"),
    constant_text(kAudioDevicePropertyModelUID, "KAVRENAudioDevice_ModelUID"),
    constant(kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual),
    computed(kAudioDevicePropertyRelatedDevices, ValueKind::kObjectIDList,
             [](const Request&, Value& value) {
               // The device is related only to itself.
               value.put_ids({kID_Device});
               return 0;
             }),
    constant(kAudioDevicePropertyClockDomain, 0),
    constant(kAudioDevicePropertyDeviceIsAlive, 1),
    computed(kAudioDevicePropertyDeviceIsRunning, ValueKind::kUInt32,
             [](const Request&, Value& value) {
               // Any nonzero state is reported as exactly 1.
               value.put(UInt32{read_locked(gDevice_IOIsRunning) != 0 ? 1u : 0u});
               return 0;
             }),
    constant(kAudioDevicePropertyDeviceCanBeDefaultDevice, 0).present(Presence::kInOutScope),
    constant(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 0).present(Presence::kInOutScope),
    constant(kAudioDevicePropertyLatency, 0).present(Presence::kInOutScope),
    computed(kAudioDevicePropertyStreams, ValueKind::kObjectIDList, get_streams),
    constant(kAudioDevicePropertySafetyOffset, 0).present(Presence::kInOutScope),
    computed(kAudioDevicePropertyNominalSampleRate, ValueKind::kFloat64,
             [](const Request&, Value& value) {
               // This is the rate in force. After a set it can still be the old one until the host
               // has performed the change.
               value.put(read_locked(gDevice_SampleRate));
               return 0;
             })
        .settable(set_sample_rate),
    computed(kAudioDevicePropertyAvailableNominalSampleRates, ValueKind::kValueRangeList,
             [](const Request&, Value& value) {
               // Each range has equal ends, which offers a single rate and not a span. The two
               // rates must agree with is_supported_rate, or clients would be offered one that
               // set_sample_rate refuses.
               value.put(AudioValueRange{44100.0, 44100.0});
               value.put(AudioValueRange{48000.0, 48000.0});
               return 0;
             }),
    computed(kAudioDevicePropertyIcon, ValueKind::kUrl, get_icon),
    constant(kAudioDevicePropertyIsHidden, 0),
    computed(kAudioDevicePropertyPreferredChannelsForStereo, ValueKind::kChannelPair,
             [](const Request&, Value& value) {
               // Channel numbers start at 1, left first, matching the elements named in
               // get_element_name and the order in kStereoLayout.
               value.put(UInt32{1});
               value.put(UInt32{2});
               return 0;
             })
        .present(Presence::kInOutScope),
    computed(kAudioDevicePropertyPreferredChannelLayout, ValueKind::kChannelLayout,
             [](const Request&, Value& value) {
               value.put(kStereoLayout);
               return 0;
             })
        .present(Presence::kInOutScope),
    constant(kAudioDevicePropertyZeroTimeStampPeriod, kDevice_RingFrames),
};

}  // namespace

const PropertyTable kDeviceProperties{kProperties};

}  // namespace kavren::audio
