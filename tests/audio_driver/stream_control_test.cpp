// Streams and controls: formats and their sets, active flags, volume scale, mute and selectors.
#include <cmath>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

using StreamControlTest = DriverTest;

// The fields are filled by position. Two channels of 32-bit floats make 2 x 4 = 8 bytes a frame,
// and with one frame a packet the packet is 8 bytes as well. Only the rate varies, so a test that
// wants a bad layout changes one field of the result.
AudioStreamBasicDescription device_format(Float64 rate) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

TEST_F(StreamControlTest, StreamsDifferByDirection) {
  EXPECT_EQ(text(kInputStream, kAudioObjectPropertyName), "KAVREN Input");
  EXPECT_EQ(text(kOutputStream, kAudioObjectPropertyName), "KAVREN Output");
  EXPECT_EQ(get(kInputStream, kAudioStreamPropertyDirection).as<UInt32>(), 1u);
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyDirection).as<UInt32>(), 0u);
  EXPECT_EQ(get(kInputStream, kAudioStreamPropertyTerminalType).as<UInt32>(), kAudioStreamTerminalTypeMicrophone);
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyTerminalType).as<UInt32>(), kAudioStreamTerminalTypeSpeaker);
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyStartingChannel).as<UInt32>(), 1u);
  const Got formats = get(kOutputStream, kAudioStreamPropertyAvailableVirtualFormats);
  // Has to stop the test on failure, because the lines below read the second 56-byte entry at
  // offset 56.
  ASSERT_EQ(formats.size, 112u);
  EXPECT_EQ(formats.as<AudioStreamRangedDescription>(56).mFormat.mSampleRate, 48000.0);
  EXPECT_EQ(formats.as<AudioStreamRangedDescription>(56).mSampleRateRange.mMinimum, 48000.0);
}

// A wrong layout gives the unsupported-format error, and a good layout with an unlisted rate gives
// kIllegal. An accepted new rate is passed to the host as a request, and the stream goes on
// reporting the old format until the host carries it out.
TEST_F(StreamControlTest, FormatSetsCheckLayoutThenRateAndOnlyRequestAChange) {
  struct Case {
    const char* what;
    AudioStreamBasicDescription format;
    OSStatus status;
  };
  AudioStreamBasicDescription mono = device_format(48000.0);
  // Only the channel count changes, and the rate stays valid, so the refusal must come from
  // comparing the layout.
  mono.mChannelsPerFrame = 1;
  AudioStreamBasicDescription integer = device_format(44100.0);
  // 12 is signed integer (4) plus packed (8), in place of float plus packed (9).
  integer.mFormatFlags = 12;
  AudioStreamBasicDescription reserved = device_format(48000.0);
  // The set has to compare fields one by one: comparing the whole structure as bytes would refuse
  // this format.
  reserved.mReserved = 77;
  const Case cases[] = {
      {"one channel", mono, kAudioDeviceUnsupportedFormatError},
      {"integer samples", integer, kAudioDeviceUnsupportedFormatError},
      {"96 kHz", device_format(96000.0), kIllegal},
      {"current rate", device_format(48000.0), 0},
      {"reserved word ignored", reserved, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two streams are given different selectors, virtual and physical, so one row covers both
    // paths and expects the same answer.
    EXPECT_EQ(set(kInputStream, kAudioStreamPropertyVirtualFormat, c.format), c.status);
    EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyPhysicalFormat, c.format), c.status);
  }
  const AudioObjectPropertyAddress a = address(kAudioStreamPropertyVirtualFormat);
  const auto format = device_format(44100.0);
  // 36 is one field short of the 40-byte description.
  EXPECT_EQ(driver().SetPropertyData(ref(), kInputStream, 0, &a, 0, nullptr, 36, &format), kBadSize);
  // Covers the refused formats and also the accepted ones, since asking for the rate already in
  // use must not bother the host.
  EXPECT_TRUE(host_->configuration_requests().empty());

  EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyVirtualFormat, device_format(44100.0)), 0);
  // The request may reach the host after the set has returned, so the test waits for it before
  // indexing the list.
  ASSERT_TRUE(host_->wait_for_configuration_requests(1));
  // The new rate itself travels as the action number of the request.
  EXPECT_EQ(host_->configuration_requests()[0].action, 44100u);
  EXPECT_TRUE(host_->notifications().empty());
  // The rate is the first field of the description, so reading a Float64 at offset 0 is enough.
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyVirtualFormat).as<Float64>(), 48000.0);
  EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyAvailableVirtualFormats, device_format(44100.0)), kUnknown);
}

// The second set writes the value already stored, so two successful sets give one notification.
// The flag belongs to one stream: turning the output off leaves the input on.
TEST_F(StreamControlTest, ActiveFlagNotifiesOnChangeOnly) {
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyIsActive).as<UInt32>(), 1u);
  EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  ASSERT_EQ(host_->notifications().size(), 1u);
  EXPECT_EQ(host_->notifications()[0].object, kOutputStream);
  EXPECT_EQ(host_->notifications()[0].addresses[0].mSelector, kAudioStreamPropertyIsActive);
  EXPECT_EQ(get(kOutputStream, kAudioStreamPropertyIsActive).as<UInt32>(), 0u);
  EXPECT_EQ(get(kInputStream, kAudioStreamPropertyIsActive).as<UInt32>(), 1u);
}

// The conversions read the Float32 in the caller's buffer and replace it.
TEST_F(StreamControlTest, VolumeConversionsClampAndFollowTheSquareLaw) {
  struct Case {
    AudioObjectPropertySelector selector;
    Float32 in, out;
  };
  // The scale is dB = scalar x scalar x 102 - 96, over the range -96 to 6. So 0.5 gives 0.25 x 102
  // - 96 = -70.5, and -20 dB gives the square root of 76/102. Clamping comes before squaring: -1
  // has to become 0 and give -96, where its square would give 6. NaN also ends at the bottom of
  // the range.
  const Case cases[] = {
      {kAudioLevelControlPropertyConvertScalarToDecibels, 0.5f, -70.5f},
      {kAudioLevelControlPropertyConvertScalarToDecibels, 2.0f, 6.0f},
      {kAudioLevelControlPropertyConvertScalarToDecibels, -1.0f, -96.0f},
      {kAudioLevelControlPropertyConvertScalarToDecibels, 1.0f, 6.0f},
      {kAudioLevelControlPropertyConvertScalarToDecibels, NAN, -96.0f},
      {kAudioLevelControlPropertyConvertDecibelsToScalar, -20.0f, std::sqrt(76.0f / 102.0f)},
      {kAudioLevelControlPropertyConvertDecibelsToScalar, -200.0f, 0.0f},
      {kAudioLevelControlPropertyConvertDecibelsToScalar, 20.0f, 1.0f},
  };
  for (AudioObjectID control : {kInputVolume, kOutputVolume}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.in));
      // A copy, because the call replaces the input with the result and the row is used again for
      // the second control.
      Float32 value = c.in;
      UInt32 size = 0;
      const AudioObjectPropertyAddress a = address(c.selector);
      ASSERT_EQ(driver().GetPropertyData(ref(), control, 0, &a, 0, nullptr, 4, &size, &value), 0);
      EXPECT_EQ(size, 4u);
      EXPECT_FLOAT_EQ(value, c.out);
    }
  }
  EXPECT_NEAR(std::sqrt(76.0f / 102.0f), 0.8632f, 0.0001f);
}

// One stored scalar serves both properties, so a change through either is announced as a single
// notification with two addresses, scalar first. Listeners to the decibel value would miss scalar
// sets if the second address were dropped.
TEST_F(StreamControlTest, VolumeSetsStoreTheScalarAndNotifyBothValues) {
  EXPECT_EQ(get(kOutputVolume, kAudioLevelControlPropertyDecibelValue).as<Float32>(), -96.0f);
  // The volume starts at -96 dB, which is scalar 0, so this set changes nothing and stays silent.
  EXPECT_EQ(set(kOutputVolume, kAudioLevelControlPropertyScalarValue, Float32{0.0f}), 0);
  EXPECT_TRUE(host_->notifications().empty());

  // Clamped to 6 dB before it is converted, which gives the scalar 1 read back below.
  EXPECT_EQ(set(kOutputVolume, kAudioLevelControlPropertyDecibelValue, Float32{20.0f}), 0);
  EXPECT_EQ(get(kOutputVolume, kAudioLevelControlPropertyScalarValue).as<Float32>(), 1.0f);
  EXPECT_EQ(get(kOutputVolume, kAudioLevelControlPropertyDecibelValue).as<Float32>(), 6.0f);
  ASSERT_EQ(host_->notifications().size(), 1u);
  EXPECT_EQ(host_->notifications()[0].object, kOutputVolume);
  ASSERT_EQ(host_->notifications()[0].addresses.size(), 2u);
  EXPECT_EQ(host_->notifications()[0].addresses[0].mSelector, kAudioLevelControlPropertyScalarValue);
  EXPECT_EQ(host_->notifications()[0].addresses[1].mSelector, kAudioLevelControlPropertyDecibelValue);

  EXPECT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, Float32{0.5f}), 0);
  EXPECT_EQ(get(kInputVolume, kAudioLevelControlPropertyDecibelValue).as<Float32>(), -70.5f);
  // The scalar is clamped as well, so an out-of-range set succeeds and stores 1 instead of
  // failing.
  EXPECT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, Float32{7.0f}), 0);
  EXPECT_EQ(get(kInputVolume, kAudioLevelControlPropertyScalarValue).as<Float32>(), 1.0f);
  EXPECT_EQ(set(kInputVolume, kAudioLevelControlPropertyDecibelRange, AudioValueRange{0, 1}), kUnknown);
  EXPECT_EQ(get(kOutputVolume, kAudioControlPropertyScope).as<UInt32>(), kAudioObjectPropertyScopeOutput);
}

TEST_F(StreamControlTest, MuteAndSelectorsKeepTheirOwnValues) {
  // Any value but 0 is stored as 1. The later set of 1 therefore finds no change, and the count
  // stays at one notification; if 9 were kept as it is, there would be a second.
  EXPECT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32{9}), 0);
  EXPECT_EQ(get(kOutputMute, kAudioBooleanControlPropertyValue).as<UInt32>(), 1u);
  EXPECT_EQ(get(kInputMute, kAudioBooleanControlPropertyValue).as<UInt32>(), 0u);
  EXPECT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32{1}), 0);
  EXPECT_EQ(host_->notifications().size(), 1u);
  // Drops the mute notification, so the counts below refer to the selectors alone.
  host_->clear_records();

  EXPECT_EQ(set(kPlayThru, kAudioSelectorControlPropertyCurrentItem, UInt32{2}), 0);
  ASSERT_EQ(host_->notifications().size(), 1u);
  EXPECT_EQ(host_->notifications()[0].object, kPlayThru);
  EXPECT_EQ(host_->notifications()[0].addresses[0].mSelector, kAudioSelectorControlPropertyCurrentItem);
  EXPECT_EQ(get(kPlayThru, kAudioSelectorControlPropertyCurrentItem).as<UInt32>(), 2u);
  EXPECT_EQ(get(kInputSource, kAudioSelectorControlPropertyCurrentItem).as<UInt32>(), 0u);
  EXPECT_EQ(get(kOutputSource, kAudioSelectorControlPropertyCurrentItem).as<UInt32>(), 0u);
  // Unlike a volume, an item past the last one, 3, is refused and not clamped. The current item
  // stays, and the final count shows that no notification was sent.
  EXPECT_EQ(set(kInputSource, kAudioSelectorControlPropertyCurrentItem, UInt32{4}), kIllegal);
  EXPECT_EQ(get(kInputSource, kAudioSelectorControlPropertyCurrentItem).as<UInt32>(), 0u);
  EXPECT_EQ(get(kPlayThru, kAudioControlPropertyScope).as<UInt32>(), kAudioObjectPropertyScopePlayThrough);
  EXPECT_EQ(get(kInputSource, kAudioControlPropertyElement).as<UInt32>(), 0u);
  EXPECT_EQ(host_->notifications().size(), 1u);
}

}  // namespace
}  // namespace kavren::audio::testing
