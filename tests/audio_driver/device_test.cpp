// The device: its name and icon, the nominal sample rate and its change path.
#include <fstream>
#include <iterator>
#include <thread>

#include <kavren/core/url.h>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

using DeviceTest = DriverTest;

// Each get creates a string that the caller owns, so both must be released here.
TEST_F(DeviceTest, NameIsANewStringOnEveryCall) {
  const Got first = get(kDevice, kAudioObjectPropertyName);
  const Got second = get(kDevice, kAudioObjectPropertyName);
  ASSERT_EQ(first.status, 0);
  const auto* a = core::cast<core::String>(first.as<CFObject>());
  const auto* b = core::cast<core::String>(second.as<CFObject>());
  ASSERT_NE(a, nullptr);
  // Both strings are still held at this point, so different addresses prove different objects and
  // not reused memory.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->utf8(), "KAVREN 麦克风");
  EXPECT_EQ(core::retain_count(a), 1) << "the caller holds the only reference";
  core::release(a);
  core::release(b);
  EXPECT_EQ(text(kBox, kAudioObjectPropertyModelName), "KAVREN Audio");
  EXPECT_EQ(text(kDevice, kAudioDevicePropertyModelUID), "KAVRENAudioDevice_ModelUID");
}

TEST_F(DeviceTest, IconIsTheBundlesIcnsResource) {
  // Seven bytes are one short of a 64-bit object reference.
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyIcon, {.room = 7}).status, kBadSize);
  const Got got = get(kDevice, kAudioDevicePropertyIcon);
  ASSERT_EQ(got.status, 0);
  const auto* url = core::cast<core::Url>(got.as<CFObject>());
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->path(), host_->bundle().folder + "/Contents/Resources/DeviceIcon.icns");
  std::ifstream file(url->path(), std::ios::binary);
  const std::string icns((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The URL is released only now because its path was needed to open the file.
  core::release(url);
  // An icns file: 'icns', its length, then typed elements holding PNG images.
  ASSERT_GT(icns.size(), 16u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // Reads a big-endian 32-bit number. The cast to uint8_t comes first because char may be signed:
  // byte 0x89 would otherwise widen to 0xFFFFFF89 and spoil the upper bytes.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(icns[at])) << 24 | uint32_t(uint8_t(icns[at + 1])) << 16 |
           uint32_t(uint8_t(icns[at + 2])) << 8 | uint32_t(uint8_t(icns[at + 3]));
  };
  // The length in the header covers the whole file, including the 8 header bytes.
  EXPECT_EQ(be32(4), icns.size());
  size_t elements = 0;
  // Starts after the file header. An element's length includes its own 8-byte header, so adding it
  // to the offset lands on the next element.
  for (size_t at = 8; at + 8 <= icns.size(); at += be32(at + 4), ++elements) {
    // Room for the element's header and 8 bytes of data. It also stops the test on a length of 0,
    // with which the loop would never advance.
    ASSERT_GE(be32(at + 4), 16u);
    EXPECT_EQ(icns.substr(at + 8, 4), "\x89PNG");
  }
  EXPECT_EQ(elements, 2u);
}

TEST_F(DeviceTest, SettingTheRateAsksTheHostAndChangesNothingYet) {
  // The device already runs at 48000, so this set succeeds without a notification or a change
  // request.
  EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float64{48000.0}), 0);
  EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float64{96000.0}), kIllegal);
  EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float32{44100.0f}), kBadSize);
  // Covers all three sets above: the unchanged rate, the unsupported rate and the value of the
  // wrong size.
  EXPECT_TRUE(host_->notifications().empty());

  EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float64{44100.0}), 0);
  ASSERT_EQ(host_->notifications().size(), 1u) << "notified on the caller's thread";
  EXPECT_EQ(host_->notifications()[0].object, kDevice);
  EXPECT_EQ(host_->notifications()[0].addresses[0].mSelector, kAudioDevicePropertyNominalSampleRate);
  // The request reaches the host from another thread, so it may come after set has returned.
  ASSERT_TRUE(host_->wait_for_configuration_requests(1));
  const auto requests = host_->configuration_requests();
  EXPECT_EQ(requests[0].device, kDevice);
  // The action number carries the requested rate itself, in hertz.
  EXPECT_EQ(requests[0].action, 44100u);
  EXPECT_NE(requests[0].thread, std::this_thread::get_id());
  // The old rate stays in force until the host performs the change.
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyNominalSampleRate).as<Float64>(), 48000.0);

  EXPECT_EQ(host_->perform_configuration_changes(), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyNominalSampleRate).as<Float64>(), 44100.0);
  // The sample rate is the first field of the stream format, so reading the result as a Float64
  // yields it. The stream follows the device's rate.
  EXPECT_EQ(get(kInputStream, kAudioStreamPropertyVirtualFormat).as<Float64>(), 44100.0);
  EXPECT_EQ(host_->notifications().size(), 1u) << "performing the change sends nothing";
}

TEST_F(DeviceTest, OnlyTheNominalRateIsSettable) {
  for (AudioObjectPropertySelector selector :
       {kAudioObjectPropertyName, kAudioDevicePropertyDeviceUID, kAudioDevicePropertyStreams,
        kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyZeroTimeStampPeriod}) {
    // Starts as the opposite of the expected answer, so a call that left it untouched would fail;
    // the check of the nominal rate below starts from 0 for the same reason.
    Boolean settable = 1;
    const AudioObjectPropertyAddress a = address(selector);
    EXPECT_EQ(driver().IsPropertySettable(ref(), kDevice, 0, &a, &settable), 0);
    EXPECT_EQ(settable, 0);
    EXPECT_EQ(set(kDevice, selector, UInt64{0}), kUnknown);
  }
  Boolean settable = 0;
  const AudioObjectPropertyAddress rate = address(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(driver().IsPropertySettable(ref(), kDevice, 0, &rate, &settable), 0);
  EXPECT_EQ(settable, 1);
}

// Two clients start and stop in turn: the device keeps running after the first stop (count 2 to 1)
// and goes idle after the second (1 to 0).
TEST_F(DeviceTest, IsRunningFollowsTheIOClientCount) {
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyDeviceIsRunning).as<UInt32>(), 0u);
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 2), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyDeviceIsRunning).as<UInt32>(), 1u);
  ASSERT_EQ(driver().StopIO(ref(), kDevice, 1), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyDeviceIsRunning).as<UInt32>(), 1u);
  ASSERT_EQ(driver().StopIO(ref(), kDevice, 2), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyDeviceIsRunning).as<UInt32>(), 0u);
  // With no client left, a further stop is refused instead of taking the count below zero.
  EXPECT_EQ(driver().StopIO(ref(), kDevice, 2), kIllegal);
}

}  // namespace
}  // namespace kavren::audio::testing
