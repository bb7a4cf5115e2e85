// The two streams (IDs 4 input, 8 output): the device's one format, 2-channel 32-bit float at the
// nominal rate, and an active flag. Setting a format at the other rate asks for a rate change.
#include <kavren/core/string.h>

#include "host_calls.h"
#include "property_table.h"
#include "sample_rate.h"

namespace kavren::audio {
namespace {

// Answers property requests for both stream objects from one table, kProperties, whose rows hold
// fixed values, getters, or getters paired with a setter. The request's object ID tells the
// streams apart for the name, direction, terminal type and active flag. The format rows ignore
// that ID, because both streams follow gDevice_SampleRate, and the virtual and physical rows share
// one getter and setter, so they report alike.
bool is_input(const Request& request) { return request.object == kID_Stream_Input; }

// Returns a reference so that the getter and set_active reach the same global. An ID other than
// the input stream's selects the output flag.
bool& active_flag(AudioObjectID stream) {
  return stream == kID_Stream_Input ? gStream_Input_IsActive : gStream_Output_IsActive;
}

constexpr AudioStreamBasicDescription format_at(Float64 rate) {
  // Two channels of 4 bytes make a frame of 8 bytes, and a packet holds one frame, so it is 8
  // bytes too.
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

bool has_device_layout(const AudioStreamBasicDescription& format) {
  // Built from the caller's own rate, so the rate plays no part in the comparison: stereo float at
  // 96000 passes here and is left for set_format to refuse.
  const AudioStreamBasicDescription ours = format_at(format.mSampleRate);
  return format.mFormatID == ours.mFormatID && format.mFormatFlags == ours.mFormatFlags &&
         format.mBytesPerPacket == ours.mBytesPerPacket && format.mFramesPerPacket == ours.mFramesPerPacket &&
         format.mBytesPerFrame == ours.mBytesPerFrame && format.mChannelsPerFrame == ours.mChannelsPerFrame &&
         format.mBitsPerChannel == ours.mBitsPerChannel;
}

OSStatus get_format(const Request&, Value& value) {
  value.put(format_at(read_locked(gDevice_SampleRate)));
  return 0;
}

OSStatus get_available_formats(const Request&, Value& value) {
  // Minimum and maximum are equal, so each entry offers one exact rate, not a span.
  for (Float64 rate : {44100.0, 48000.0}) value.put(AudioStreamRangedDescription{format_at(rate), {rate, rate}});
  return 0;
}

// The format applies once the host has performed the rate change; nothing is notified here.
OSStatus set_format(const Request&, const void* data) {
  const auto format = read_data<AudioStreamBasicDescription>(data);
  // Layout is tested before rate, so a 16-bit format at 96000 gets the unsupported-format error,
  // not the illegal-operation one.
  if (!has_device_layout(format)) return kAudioDeviceUnsupportedFormatError;
  if (!is_supported_rate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
  // The result is dropped: a format at the current rate succeeds without a request.
  request_rate_if_changed(format.mSampleRate);
  return 0;
}

OSStatus set_active(const Request& request, const void* data) {
  // Nonzero values count as active, and listeners hear only of a real change: writing 1 to an
  // active stream sends nothing.
  if (store_if_changed(active_flag(request.object), read_data<UInt32>(data) != 0)) {
    notify(request.object, {kAudioStreamPropertyIsActive});
  }
  return 0;
}

constexpr Property kProperties[] = {
    constant(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    constant(kAudioObjectPropertyClass, kAudioStreamClassID),
    constant_id(kAudioObjectPropertyOwner, kID_Device),
    kEmptyOwnedObjects,
    computed(kAudioObjectPropertyName, ValueKind::kString,
             [](const Request& request, Value& value) {
               value.put(static_cast<CFObject>(
                   core::String::constant(is_input(request) ? "KAVREN Input" : "KAVREN Output")));
               return 0;
             }),
    computed(kAudioStreamPropertyIsActive, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(UInt32{read_locked(active_flag(request.object)) ? 1u : 0u});
               return 0;
             })
        .settable(set_active),
    computed(kAudioStreamPropertyDirection, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(UInt32{is_input(request) ? 1u : 0u});
               return 0;
             }),
    computed(kAudioStreamPropertyTerminalType, ValueKind::kUInt32,
             [](const Request& request, Value& value) {
               value.put(is_input(request) ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
               return 0;
             }),
    constant(kAudioStreamPropertyStartingChannel, 1),
    constant(kAudioStreamPropertyLatency, 0),
    computed(kAudioStreamPropertyVirtualFormat, ValueKind::kStreamFormat, get_format).settable(set_format),
    computed(kAudioStreamPropertyPhysicalFormat, ValueKind::kStreamFormat, get_format).settable(set_format),
    computed(kAudioStreamPropertyAvailableVirtualFormats, ValueKind::kRangedFormatList, get_available_formats),
    computed(kAudioStreamPropertyAvailablePhysicalFormats, ValueKind::kRangedFormatList, get_available_formats),
};

}  // namespace

const PropertyTable kStreamProperties{kProperties};

}  // namespace kavren::audio
