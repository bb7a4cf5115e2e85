/*
 * Turns a plug-in's property answers into plain descriptions. The getters report a failed read as
 * no value or an empty list, and the code above them decides what that means: a missing name or
 * UID drops the whole device, while a missing nominal rate or latency counts as 0. A device's
 * identity is read first, then its output streams, then its inputs. No state is kept between
 * calls.
 */
#include "device_description.h"

#include <cstdio>

#include <kavren/core/string.h>
#include <kavren/hal/audio_constants.h>

namespace kavren::audiod {
namespace {

constexpr pid_t kServerProcess = 0;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// T must be a fixed-size type. A successful answer of another length is refused too, since it
// would leave the value partly filled: 4 bytes for a Float64 give none.
template <class T>
std::optional<T> get_value(AudioServerPlugInDriverRef driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& where) {
  T value{};
  UInt32 size = 0;
  if ((*driver)->GetPropertyData(driver, object, kServerProcess, &where, 0, nullptr, sizeof value, &size, &value) != 0 ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

std::vector<AudioObjectID> get_ids(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   const AudioObjectPropertyAddress& where) {
  UInt32 size = 0;
  if ((*driver)->GetPropertyDataSize(driver, object, kServerProcess, &where, 0, nullptr, &size) != 0) return {};
  // The division rounds down, so a size below one id gives an empty vector and the second call is
  // skipped.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 got = 0;
  if (ids.empty() || (*driver)->GetPropertyData(driver, object, kServerProcess, &where, 0, nullptr,
                                                static_cast<UInt32>(ids.size() * sizeof(AudioObjectID)), &got,
                                                ids.data()) != 0) {
    return {};
  }
  // The list can shrink between the two calls: with room for 3 ids and 8 bytes answered, 2 stay
  // and the zero-filled tail is cut.
  ids.resize(got / sizeof(AudioObjectID));
  return ids;
}

// A string property; the reference the plug-in hands out is released here.
std::optional<std::string> get_text(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    AudioObjectPropertySelector selector) {
  const std::optional<CFObject> value = get_value<CFObject>(driver, object, address(selector));
  if (!value) return std::nullopt;
  const auto* text = core::cast<core::String>(*value);
  std::optional<std::string> result;
  if (text != nullptr) result = std::string(text->utf8());
  // Reached also when the object is no string, so that its reference is given back too; the text
  // has been copied out by now.
  core::release(*value);
  return result;
}

// The frame size tells the layouts apart: interleaved stereo has 8 bytes per frame, while separate
// channel buffers report 4 and fail.
bool is_float_interleaved(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
         format.mBitsPerChannel == 32 && format.mChannelsPerFrame > 0 &&
         format.mBytesPerFrame == 4 * format.mChannelsPerFrame && format.mFramesPerPacket == 1;
}

void add_streams(AudioServerPlugInDriverRef driver, DeviceDescription& device, bool input) {
  const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  const UInt32 device_latency = get_value<UInt32>(driver, device.id, address(kAudioDevicePropertyLatency, scope)).value_or(0) +
                                get_value<UInt32>(driver, device.id, address(kAudioDevicePropertySafetyOffset, scope)).value_or(0);
  UInt32 index = 0;
  for (AudioObjectID id : get_ids(driver, device.id, address(kAudioDevicePropertyStreams, scope))) {
    const auto format = get_value<AudioStreamBasicDescription>(driver, id, address(kAudioStreamPropertyVirtualFormat));
    if (!format || !is_float_interleaved(*format)) {
      std::fprintf(stderr, "kavren_audiod: stream %u of device %s has no interleaved float format; not published\n",
                   id, device.uid.c_str());
      continue;
    }
    const UInt32 latency = get_value<UInt32>(driver, id, address(kAudioStreamPropertyLatency)).value_or(0);
    // The index advances only for streams that are kept, so when the first of two is skipped the
    // second gets 0. Latencies add up: 64 for the device, 32 of safety offset and 16 for the
    // stream give 112 frames.
    device.streams.push_back({id, input, index++, format->mSampleRate, format->mChannelsPerFrame,
                              device_latency + latency});
  }
}

}  // namespace

std::vector<AudioObjectID> read_device_list(AudioServerPlugInDriverRef driver) {
  return get_ids(driver, kAudioObjectPlugInObject, address(kAudioPlugInPropertyDeviceList));
}

std::optional<DeviceDescription> read_device(AudioServerPlugInDriverRef driver, AudioObjectID id) {
  DeviceDescription device;
  device.id = id;
  std::optional<std::string> name = get_text(driver, id, kAudioObjectPropertyName);
  std::optional<std::string> uid = get_text(driver, id, kAudioDevicePropertyDeviceUID);
  // An empty UID is refused because node names and the scheduling group are built from it; an
  // empty name passes.
  if (!name || !uid || uid->empty()) return std::nullopt;
  device.name = std::move(*name);
  device.uid = std::move(*uid);
  device.nominal_rate = get_value<Float64>(driver, id, address(kAudioDevicePropertyNominalSampleRate)).value_or(0);
  // The id and UID must be set by now: add_streams queries with the one and logs the other.
  add_streams(driver, device, false);
  add_streams(driver, device, true);
  return device;
}

}  // namespace kavren::audiod
