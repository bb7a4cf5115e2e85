// The kinds of property values an audio object exchanges, with their sizes: what a driver's
// property tables declare and what a host decodes.
#pragma once

#include <cstdint>

#include "kavren/hal/audio_types.h"

namespace kavren::hal {

enum class ValueKind : uint8_t {
  kUInt32,             // also class IDs, four-character codes and Booleans as 0/1
  kObjectID,           // an AudioObjectID
  kFloat32,
  kFloat64,
  kString,             // a string reference; the receiver owns it
  kUrl,                // a URL reference; the receiver owns it
  kChannelPair,        // two UInt32 channel numbers
  kValueRange,         // AudioValueRange
  kStreamFormat,       // AudioStreamBasicDescription
  kChannelLayout,      // AudioChannelLayout with two descriptions
  kCustomPropertyInfo, // AudioServerPlugInCustomPropertyInfo
  kObjectIDList,       // lists: entries of the sizes below, any number of them
  kUInt32List,
  kValueRangeList,
  kRangedFormatList,   // AudioStreamRangedDescription entries
};

constexpr bool is_list(ValueKind kind) { return kind >= ValueKind::kObjectIDList; }

// The size of a value, or of one entry of a list.
constexpr uint32_t value_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::kUInt32:
    case ValueKind::kObjectID:
    case ValueKind::kFloat32:
    case ValueKind::kObjectIDList:
    case ValueKind::kUInt32List:
      return 4;
    case ValueKind::kFloat64:
    case ValueKind::kString:
    case ValueKind::kUrl:
    case ValueKind::kChannelPair:
      return 8;
    case ValueKind::kValueRange:
    case ValueKind::kValueRangeList:
      return sizeof(AudioValueRange);
    case ValueKind::kStreamFormat:
      return sizeof(AudioStreamBasicDescription);
    case ValueKind::kChannelLayout:
      return sizeof(AudioChannelLayout);
    case ValueKind::kCustomPropertyInfo:
      return sizeof(AudioServerPlugInCustomPropertyInfo);
    case ValueKind::kRangedFormatList:
      return sizeof(AudioStreamRangedDescription);
  }
  return 0;
}

}  // namespace kavren::hal
