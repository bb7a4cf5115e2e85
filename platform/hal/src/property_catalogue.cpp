/*
 * Tells what kind of value a property selector carries and renders raw property data as text. A
 * caller looks the selector up with kind_of and passes the kind, with the bytes and their size, to
 * value_text, which picks the matching reader and formatter. Data too short for its kind is shown
 * as hex bytes instead. Nothing here keeps state between calls.
 */
#include "kavren/hal/property_catalogue.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <kavren/core/string.h>
#include <kavren/core/url.h>

#include "kavren/hal/audio_constants.h"
#include "kavren/hal/fourcc_text.h"

namespace kavren::hal {
namespace {

// The kind decides how the bytes are read, so an entry must match the type the property really
// carries. This matters most for kString and kUrl, where the bytes are taken as an object pointer
// and followed. The table is searched from the top and the first match wins, so a second entry for
// a selector would have no effect.
constexpr std::pair<AudioObjectPropertySelector, ValueKind> kKinds[] = {
    {kAudioObjectPropertyBaseClass, ValueKind::kUInt32},
    {kAudioObjectPropertyClass, ValueKind::kUInt32},
    {kAudioObjectPropertyOwner, ValueKind::kObjectID},
    {kAudioObjectPropertyName, ValueKind::kString},
    {kAudioObjectPropertyModelName, ValueKind::kString},
    {kAudioObjectPropertyManufacturer, ValueKind::kString},
    {kAudioObjectPropertyElementName, ValueKind::kString},
    {kAudioObjectPropertyOwnedObjects, ValueKind::kObjectIDList},
    {kAudioObjectPropertyIdentify, ValueKind::kUInt32},
    {kAudioObjectPropertySerialNumber, ValueKind::kString},
    {kAudioObjectPropertyFirmwareVersion, ValueKind::kString},
    {kAudioObjectPropertyCustomPropertyInfoList, ValueKind::kCustomPropertyInfo},
    {kAudioObjectPropertyControlList, ValueKind::kObjectIDList},
    {kAudioPlugInPropertyBoxList, ValueKind::kObjectIDList},
    {kAudioPlugInPropertyTranslateUIDToBox, ValueKind::kObjectID},
    {kAudioPlugInPropertyDeviceList, ValueKind::kObjectIDList},
    {kAudioPlugInPropertyTranslateUIDToDevice, ValueKind::kObjectID},
    {kAudioPlugInPropertyResourceBundle, ValueKind::kString},
    {kAudioBoxPropertyBoxUID, ValueKind::kString},
    {kAudioBoxPropertyTransportType, ValueKind::kUInt32},
    {kAudioBoxPropertyHasAudio, ValueKind::kUInt32},
    {kAudioBoxPropertyHasVideo, ValueKind::kUInt32},
    {kAudioBoxPropertyHasMIDI, ValueKind::kUInt32},
    {kAudioBoxPropertyIsProtected, ValueKind::kUInt32},
    {kAudioBoxPropertyAcquired, ValueKind::kUInt32},
    {kAudioBoxPropertyAcquisitionFailed, ValueKind::kUInt32},
    {kAudioBoxPropertyDeviceList, ValueKind::kObjectIDList},
    {kAudioDevicePropertyDeviceUID, ValueKind::kString},
    {kAudioDevicePropertyModelUID, ValueKind::kString},
    {kAudioDevicePropertyRelatedDevices, ValueKind::kObjectIDList},
    {kAudioDevicePropertyClockDomain, ValueKind::kUInt32},
    {kAudioDevicePropertyDeviceIsAlive, ValueKind::kUInt32},
    {kAudioDevicePropertyDeviceIsRunning, ValueKind::kUInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, ValueKind::kUInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, ValueKind::kUInt32},
    {kAudioDevicePropertyLatency, ValueKind::kUInt32},
    {kAudioDevicePropertyStreams, ValueKind::kObjectIDList},
    {kAudioDevicePropertySafetyOffset, ValueKind::kUInt32},
    {kAudioDevicePropertyNominalSampleRate, ValueKind::kFloat64},
    {kAudioDevicePropertyAvailableNominalSampleRates, ValueKind::kValueRangeList},
    {kAudioDevicePropertyIcon, ValueKind::kUrl},
    {kAudioDevicePropertyIsHidden, ValueKind::kUInt32},
    {kAudioDevicePropertyPreferredChannelsForStereo, ValueKind::kChannelPair},
    {kAudioDevicePropertyPreferredChannelLayout, ValueKind::kChannelLayout},
    {kAudioDevicePropertyZeroTimeStampPeriod, ValueKind::kUInt32},
    {kAudioStreamPropertyIsActive, ValueKind::kUInt32},
    {kAudioStreamPropertyDirection, ValueKind::kUInt32},
    {kAudioStreamPropertyTerminalType, ValueKind::kUInt32},
    {kAudioStreamPropertyStartingChannel, ValueKind::kUInt32},
    {kAudioStreamPropertyVirtualFormat, ValueKind::kStreamFormat},
    {kAudioStreamPropertyAvailableVirtualFormats, ValueKind::kRangedFormatList},
    {kAudioStreamPropertyPhysicalFormat, ValueKind::kStreamFormat},
    {kAudioStreamPropertyAvailablePhysicalFormats, ValueKind::kRangedFormatList},
    {kAudioControlPropertyScope, ValueKind::kUInt32},
    {kAudioControlPropertyElement, ValueKind::kUInt32},
    {kAudioLevelControlPropertyScalarValue, ValueKind::kFloat32},
    {kAudioLevelControlPropertyDecibelValue, ValueKind::kFloat32},
    {kAudioLevelControlPropertyDecibelRange, ValueKind::kValueRange},
    {kAudioLevelControlPropertyConvertScalarToDecibels, ValueKind::kFloat32},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, ValueKind::kFloat32},
    {kAudioBooleanControlPropertyValue, ValueKind::kUInt32},
    {kAudioSelectorControlPropertyCurrentItem, ValueKind::kUInt32},
    {kAudioSelectorControlPropertyAvailableItems, ValueKind::kUInt32List},
    {kAudioSelectorControlPropertyItemName, ValueKind::kString},
};

template <class T>
T read(const void* data, UInt32 offset = 0) {
  T value;
  // Copied rather than cast, because the data need not be aligned for T. There is no size check
  // here: the caller must know that offset plus sizeof(T) bytes are present.
  std::memcpy(&value, static_cast<const char*>(data) + offset, sizeof value);
  return value;
}

std::string number(double value) {
  char text[32];
  // %g keeps six significant digits: 44100 stays 44100, while 1234567 becomes 1.23457e+06.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string format_text(const AudioStreamBasicDescription& f) {
  char text[160];
  // Stereo 32-bit float at 48 kHz has 2 × 4 = 8 bytes per frame, so it reads "48000 Hz 'lpcm'
  // flags 9, 8 B/packet, 1 frame/packet, 8 B/frame, 2 ch, 32 bit". The temporary string behind
  // c_str() lives until the call has ended.
  std::snprintf(text, sizeof text, "%g Hz %s flags %u, %u B/packet, %u frame/packet, %u B/frame, %u ch, %u bit",
                f.mSampleRate, fourcc_text(f.mFormatID).c_str(), f.mFormatFlags, f.mBytesPerPacket,
                f.mFramesPerPacket, f.mBytesPerFrame, f.mChannelsPerFrame, f.mBitsPerChannel);
  return text;
}

std::string range_text(const AudioValueRange& r) {
  char text[64];
  // A single fixed value shows as equal ends, such as [48000, 48000].
  std::snprintf(text, sizeof text, "[%g, %g]", r.mMinimum, r.mMaximum);
  return text;
}

std::string reference_text(CFObject object) {
  // The quotes make an empty string visible and tell a string from a URL, which is shown bare.
  if (const auto* text = core::cast<core::String>(object)) return std::string(1, '"').append(text->utf8()).append(1, '"');
  if (const auto* url = core::cast<core::Url>(object)) return url->text();
  return core::description(object);
}

// A list as "[a, b, ...]" of its whole entries.
template <class Entry, class Text>
std::string list_text(const void* data, UInt32 size, Text text) {
  std::string out = "[";
  // Stops before an entry that would run past the end: 10 bytes of UInt32 give two entries, and
  // the last 2 bytes are left out. Data shorter than one entry gives "[]".
  for (UInt32 offset = 0; offset + sizeof(Entry) <= size; offset += sizeof(Entry)) {
    if (offset != 0) out += ", ";
    out += text(read<Entry>(data, offset));
  }
  return out + "]";
}

}  // namespace

std::optional<ValueKind> kind_of(AudioObjectPropertySelector selector) {
  for (const auto& [known, kind] : kKinds) {
    if (known == selector) return kind;
  }
  // An unlisted selector is not an error; the caller decides how to show data of unknown kind.
  return std::nullopt;
}

std::string hex_text(const void* data, UInt32 size) {
  std::string out;
  for (UInt32 i = 0; i < size; ++i) {
    // Room for a space, two digits and the terminator. The first byte gets no space, so 1 and 255
    // give "01 ff", and a size of 0 gives an empty string.
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", static_cast<const unsigned char*>(data)[i]);
    out += byte;
  }
  return out;
}

std::string value_text(ValueKind kind, const void* data, UInt32 size) {
  // This check is what allows the fixed-size cases below to read without looking at size, so
  // value_size must cover all that a case reads. Lists are let through because list_text keeps its
  // own bounds. Bytes beyond a fixed-size value are ignored.
  if (!is_list(kind) && size < value_size(kind)) return hex_text(data, size);
  switch (kind) {
    case ValueKind::kUInt32: {
      const auto value = read<UInt32>(data);
      const std::string code = fourcc_text(value);
      std::string out = std::to_string(value);
      // fourcc_text starts with a quote only when all four bytes are printable. So 1 stays "1",
      // while 0x676C6F62 becomes "1735159650 ('glob')".
      return code.front() == '\'' ? out.append(" (").append(code).append(")") : out;
    }
    case ValueKind::kObjectID: return std::to_string(read<AudioObjectID>(data));
    case ValueKind::kFloat32: return number(read<Float32>(data));
    case ValueKind::kFloat64: return number(read<Float64>(data));
    case ValueKind::kString:
    // The data holds a pointer to the object, not its characters. The object must still be alive,
    // and no reference is taken or released here, so ownership stays with the caller.
    case ValueKind::kUrl: return reference_text(read<CFObject>(data));
    case ValueKind::kChannelPair:
      // The second channel number follows the first directly, at byte 4.
      return std::to_string(read<UInt32>(data)).append(", ").append(std::to_string(read<UInt32>(data, 4)));
    case ValueKind::kValueRange: return range_text(read<AudioValueRange>(data));
    case ValueKind::kStreamFormat: return format_text(read<AudioStreamBasicDescription>(data));
    case ValueKind::kChannelLayout: {
      const auto layout = read<AudioChannelLayout>(data);
      char text[96];
      // The labels come from the first two description slots, whatever channel count the layout
      // states.
      std::snprintf(text, sizeof text, "tag %u, bitmap %u, %u channels, labels %u %u", layout.mChannelLayoutTag,
                    layout.mChannelBitmap, layout.mNumberChannelDescriptions,
                    layout.mChannelDescriptions[0].mChannelLabel, layout.mChannelDescriptions[1].mChannelLabel);
      return text;
    }
    case ValueKind::kCustomPropertyInfo: {
      const auto info = read<AudioServerPlugInCustomPropertyInfo>(data);
      // The selector and both types are four-character codes; a type of 0 is shown as 0.
      std::string out = fourcc_text(info.mSelector);
      return out.append(" value ").append(fourcc_text(info.mPropertyDataType)).append(" qualifier ").append(
          fourcc_text(info.mQualifierDataType));
    }
    case ValueKind::kObjectIDList:
    case ValueKind::kUInt32List:
      // Object IDs are 32-bit unsigned numbers, so both kinds of list share one reader.
      return list_text<UInt32>(data, size, [](UInt32 v) { return std::to_string(v); });
    case ValueKind::kValueRangeList: return list_text<AudioValueRange>(data, size, range_text);
    case ValueKind::kRangedFormatList:
      return list_text<AudioStreamRangedDescription>(data, size, [](const AudioStreamRangedDescription& d) {
        // Braces mark where each entry begins and ends, since the format text has commas of its
        // own.
        return std::string(1, '{').append(format_text(d.mFormat)).append(", rates ").append(
            range_text(d.mSampleRateRange)).append(1, '}');
      });
  }
  // Each case above returns, so only a kind without a case gets here. A newly added kind shows as
  // hex until it has one.
  return hex_text(data, size);
}

}  // namespace kavren::hal
