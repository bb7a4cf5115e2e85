// The records that cross the audio plug-in boundary. Each keeps the audio server's name and the
// exact byte layout both sides rely on; the static_asserts pin sizes and offsets so that a plug-in
// and a host built separately agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavren::core {
class Object;
}

// A counted value crossing the boundary (UUID, string, URL, property list).
using CFObject = const kavren::core::Object*;

using Boolean = uint8_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using Float32 = float;
using Float64 = double;
using OSStatus = int32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Which property of an object a request is about.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// A closed range, e.g. of sample rates or decibels.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);
static_assert(offsetof(AudioValueRange, mMaximum) == 8);

// One stream format. mReserved is carried but never looked at.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

// A format offered over a range of sample rates.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(offsetof(AudioStreamRangedDescription, mSampleRateRange) == 40);

// One channel of a channel layout.
struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// A channel layout. Its description list is variable in length on the wire; the only layout
// exchanged here is stereo, so the record carries exactly two descriptions (52 bytes).
struct AudioChannelLayout {
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
static_assert(sizeof(AudioChannelLayout) == 52);
static_assert(offsetof(AudioChannelLayout, mNumberChannelDescriptions) == 8);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions[1]) == 32);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions[1].mCoordinates) == 40);

// Describes a custom property of a plug-in: its selector and the kinds of its value and qualifier.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mQualifierDataType) == 8);

// A point on a device's timeline: sample time and the host clock time it corresponds to.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 40);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mFlags) == 32);

// What the host tells a driver about one IO cycle: the times of the input it wants and of the
// output it hands over.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  UInt32 mReserved;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  Float64 mDeviceHostTicksPerFrame;
};
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 104);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mInputTime) == 16);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mOutputTime) == 56);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mDeviceHostTicksPerFrame) == 96);

// Who a device client is. The bundle identifier is a string reference owned by the host.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  SInt32 mProcessID;
  Boolean mIsNativeEndian;
  CFObject mBundleID;
};
static_assert(sizeof(AudioServerPlugInClientInfo) == 24);
static_assert(offsetof(AudioServerPlugInClientInfo, mBundleID) == 16);

// A UUID as 16 bytes in order, passed by value across the interface query.
struct CFUUIDBytes {
  uint8_t byte[16];
};
static_assert(sizeof(CFUUIDBytes) == 16);
using REFIID = CFUUIDBytes;
