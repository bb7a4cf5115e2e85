// A fresh driver per test, loaded from the built bundle through the audio-server stand-in and
// driven through its interface table, with the layer's clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <kavren/core/string.h>
#include <kavren/core/test_clock.h>
#include <kavren/hal/audio_constants.h>
#include <kavren/hal/plugin_host.h>

namespace kavren::audio::testing {

// These are the object IDs the driver itself publishes, so the numbers must match its object tree.
// The inspector test in module_test.cpp finds 1, 3 and 12 in the printed tree under the same
// meaning.
inline constexpr AudioObjectID kPlugIn = 1, kBox = 2, kDevice = 3, kInputStream = 4, kInputVolume = 5,
                               kInputMute = 6, kInputSource = 7, kOutputStream = 8, kOutputVolume = 9,
                               kOutputMute = 10, kOutputSource = 11, kPlayThru = 12;
inline constexpr OSStatus kBadObject = kAudioHardwareBadObjectError, kIllegal = kAudioHardwareIllegalOperationError,
                          kUnknown = kAudioHardwareUnknownPropertyError, kBadSize = kAudioHardwareBadPropertySizeError;

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                          AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
  return {selector, scope, element};
}

// What a get answered: status, out size and the bytes written.
struct Got {
  OSStatus status = 0;
  UInt32 size = 0;
  std::array<unsigned char, 256> bytes{};

  template <class T>
  T as(UInt32 offset = 0) const {
    // The bytes are copied out rather than cast, because the array has only byte alignment. T must
    // be trivially copyable, and offset + sizeof(T) must stay within the 256 bytes.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
};

// Options of a get beyond object and selector.
struct GetOptions {
  // The room is what the driver is told it may fill. It can be lowered to provoke a size error,
  // but must not exceed 256, the real size of Got::bytes.
  UInt32 room = 256;
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
  AudioObjectPropertyElement element = kAudioObjectPropertyElementMain;
  const void* qualifier = nullptr;
  UInt32 qualifier_size = 0;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    hal::PlugInHost::Options options;
    options.private_copy = true;
    host_ = hal::PlugInHost::open(KAVREN_AUDIO_BUNDLE, options, &error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use host_
    // without checking it.
    ASSERT_TRUE(host_) << error;
    // A derived fixture clears the flag in its constructor, which runs before SetUp, when it has
    // to prepare storage ahead of initialisation.
    if (initialize_in_setup_) {
      ASSERT_EQ(host_->initialize(), 0);
    }
  }

  const AudioServerPlugInDriverInterface& driver() const { return host_->table(); }
  AudioServerPlugInDriverRef ref() const { return host_->driver(); }

  bool has(AudioObjectID object, AudioObjectPropertyAddress a) const {
    return driver().HasProperty(ref(), object, 0, &a) != 0;
  }

  Got get(AudioObjectID object, AudioObjectPropertySelector selector, const GetOptions& options = {}) const {
    Got got;
    // The table takes the address by pointer, so it needs a named local that lives through the
    // call.
    const AudioObjectPropertyAddress a = address(selector, options.scope, options.element);
    got.status = driver().GetPropertyData(ref(), object, 0, &a, options.qualifier_size, options.qualifier,
                                          options.room, &got.size, got.bytes.data());
    return got;
  }

  OSStatus size_of(AudioObjectID object, AudioObjectPropertyAddress a, UInt32* size) const {
    return driver().GetPropertyDataSize(ref(), object, 0, &a, 0, nullptr, size);
  }

  template <class T>
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) const {
    const AudioObjectPropertyAddress a = address(selector);
    // The size passed is that of the deduced T, so callers spell out the property's exact type:
    // Float64{44100.0} sends 8 bytes, while a plain int would send 4.
    return driver().SetPropertyData(ref(), object, 0, &a, 0, nullptr, sizeof value, &value);
  }

  // A string value read and released, as a client does.
  std::string text(AudioObjectID object, AudioObjectPropertySelector selector, const GetOptions& options = {}) const {
    const Got got = get(object, selector, options);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.size, sizeof(CFObject));
    // Without a full reference in the bytes there is nothing to cast or release, so the helper
    // leaves before touching them.
    if (got.status != 0 || got.size != sizeof(CFObject)) return "<none>";
    const auto object_ref = got.as<CFObject>();
    const auto* string = core::cast<core::String>(object_ref);
    // The characters are copied before the release below, which may drop the last reference to the
    // string.
    std::string result = string != nullptr ? std::string(string->utf8()) : "<not a string>";
    core::release(object_ref);
    return result;
  }

  bool initialize_in_setup_ = true;
  // Members are destroyed in reverse order, so the clock, declared before the host, outlives the
  // loaded driver.
  core::TestClock clock_;
  std::unique_ptr<hal::PlugInHost> host_;
};

}  // namespace kavren::audio::testing
