// The factory, the interface query, reference counting, initialisation from storage and the
// device-management and configuration-change entries.
#include <kavren/core/number.h>
#include <kavren/core/uuid.h>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

using EntryTest = DriverTest;

TEST_F(EntryTest, FactoryAnswersOnlyThePlugInTypeAndAlwaysWithTheSameReference) {
  // The second UUID differs from the plug-in type in its last digit alone, and the string has the
  // right characters but the wrong class. The factory must therefore compare the whole value and
  // check what kind of object it was given.
  const core::Ref<core::Uuid> type = core::Uuid::parse("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  const core::Ref<core::Uuid> other = core::Uuid::parse("443ABAB8-E7B3-491A-B985-BEB9187030DC");
  const core::Ref<core::String> not_a_uuid = core::String::make("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  void* first = host_->factory()(nullptr, type.get());
  EXPECT_EQ(first, ref());
  EXPECT_EQ(host_->factory()(nullptr, type.get()), first);
  EXPECT_EQ(host_->factory()(nullptr, other.get()), nullptr);
  EXPECT_EQ(host_->factory()(nullptr, not_a_uuid.get()), nullptr);
  EXPECT_EQ(host_->factory()(nullptr, nullptr), nullptr);
  // The host's UUID is compared, never kept or released by the plug-in.
  EXPECT_EQ(core::retain_count(type.get()), 1);
}

TEST_F(EntryTest, QueryInterfaceCountsOneReferenceForTheKnownInterfacesOnly) {
  // open() queried the driver interface once.
  EXPECT_EQ(driver().AddRef(ref()), 2u);
  void* out = nullptr;
  EXPECT_EQ(driver().QueryInterface(ref(), IUnknownUUIDBytes, &out), 0);
  EXPECT_EQ(out, ref());
  EXPECT_EQ(driver().QueryInterface(ref(), kAudioServerPlugInDriverInterfaceUUIDBytes, &out), 0);
  // The count went from 2 to 4 through the two successful queries, and this AddRef makes it 5. The
  // refused queries below leave it there, which is why the final Release answers 4.
  EXPECT_EQ(driver().AddRef(ref()), 5u);

  // The pointer starts with a recognisable value, so the comparison after the refused query shows
  // that the driver did not write to it, not even null.
  void* untouched = &out;
  EXPECT_EQ(driver().QueryInterface(ref(), kAudioServerPlugInTypeUUIDBytes, &untouched), E_NOINTERFACE);
  EXPECT_EQ(untouched, &out);
  EXPECT_EQ(driver().QueryInterface(ref(), IUnknownUUIDBytes, nullptr), kIllegal);
  EXPECT_EQ(driver().QueryInterface(&out, IUnknownUUIDBytes, &out), kBadObject);
  EXPECT_EQ(driver().Release(ref()), 4u);
}

TEST_F(EntryTest, ReleaseStopsAtZeroAndWrongReferencesCountNothing) {
  // open() left one reference, so the first Release reaches 0. The second must stay at 0, as an
  // unsigned count would otherwise wrap to its largest value.
  EXPECT_EQ(driver().Release(ref()), 0u);
  EXPECT_EQ(driver().Release(ref()), 0u);
  int not_the_driver = 0;
  EXPECT_EQ(driver().AddRef(&not_the_driver), 0u);
  EXPECT_EQ(driver().Release(&not_the_driver), 0u);
  // Answering 1 shows that the calls with the foreign pointer changed nothing, and that the driver
  // can still be referenced after its count has reached zero.
  EXPECT_EQ(driver().AddRef(ref()), 1u);
}

TEST_F(EntryTest, DeviceManagementEntriesCheckDriverAndDevice) {
  // Any address other than the driver's own serves here; the clock's is simply at hand.
  auto* wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&clock_);
  AudioObjectID created = 0;
  EXPECT_EQ(driver().CreateDevice(ref(), nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(driver().DestroyDevice(ref(), kDevice), kAudioHardwareUnsupportedOperationError);
  // The same calls with the right reference answered that the operation is unsupported, so the
  // reference is checked before the operation is refused.
  EXPECT_EQ(driver().CreateDevice(wrong, nullptr, nullptr, &created), kBadObject);
  EXPECT_EQ(driver().DestroyDevice(wrong, kDevice), kBadObject);
  EXPECT_EQ(driver().AddDeviceClient(ref(), kDevice, nullptr), 0);
  EXPECT_EQ(driver().RemoveDeviceClient(ref(), kDevice, nullptr), 0);
  EXPECT_EQ(driver().AddDeviceClient(ref(), kBox, nullptr), kBadObject);
  EXPECT_EQ(driver().RemoveDeviceClient(wrong, kDevice, nullptr), kBadObject);
  // The third argument is the action number of the change, and this driver uses the new sample
  // rate itself as that number.
  EXPECT_EQ(driver().AbortDeviceConfigurationChange(ref(), kDevice, 44100, nullptr), 0);
  EXPECT_EQ(driver().AbortDeviceConfigurationChange(ref(), kBox, 44100, nullptr), kBadObject);
  EXPECT_EQ(driver().Initialize(wrong, host_->host_interface()), kBadObject);
}

TEST_F(EntryTest, PerformedRateChangeSetsRateAndClockRate) {
  // The rate 96000 is refused with the same status as a wrong object, and the get below shows that
  // the 48000 set at the start survived both failed calls.
  EXPECT_EQ(driver().PerformDeviceConfigurationChange(ref(), kDevice, 96000, nullptr), kBadObject);
  EXPECT_EQ(driver().PerformDeviceConfigurationChange(ref(), kBox, 44100, nullptr), kBadObject);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyNominalSampleRate).as<Float64>(), 48000.0);
  EXPECT_EQ(driver().PerformDeviceConfigurationChange(ref(), kDevice, 44100, nullptr), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyNominalSampleRate).as<Float64>(), 44100.0);
  // Performing the change must not send a notification from the driver itself.
  EXPECT_TRUE(host_->notifications().empty());

  // 22,675.73 ticks per frame on a 1/1 timebase: the first period ends 16,384 frames later.
  Float64 sample_time = 0;
  UInt64 host_time = 0, seed = 0;
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);
  // The period is 371,519,274.4 ticks long. The cast drops the fraction, which would stop just
  // short of the end, so one more tick carries the clock past it.
  clock_.advance(static_cast<uint64_t>(1e9 / 44100.0 * 16384.0) + 1);
  ASSERT_EQ(driver().GetZeroTimeStamp(ref(), kDevice, 1, &sample_time, &host_time, &seed), 0);
  EXPECT_EQ(sample_time, 16384.0);
}

// Values cross the boundary both ways: the host's storage value is released by the plug-in, and
// the strings and URL the plug-in makes are released by the host (ASan's leak check sees a miss).
TEST_F(EntryTest, ValuesMadeOnOneSideAreReleasedOnTheOther) {
  const core::Ref<core::Number> stored = core::Number::make(1);
  host_->store("box acquired", stored.get());
  // SetUp initialised the driver before the value was stored, so a second Initialize is needed for
  // the driver to meet it.
  ASSERT_EQ(driver().Initialize(ref(), host_->host_interface()), 0);
  EXPECT_EQ(core::retain_count(stored.get()), 2) << "the test's and the storage's references remain";

  for (AudioObjectPropertySelector selector : {kAudioObjectPropertyName, kAudioDevicePropertyIcon}) {
    const Got got = get(kDevice, selector);
    ASSERT_EQ(got.status, 0);
    const CFObject made = got.as<CFObject>();
    // A count of 1 means the caller holds the sole reference: the driver kept none, and the
    // release below frees the object.
    EXPECT_EQ(core::retain_count(made), 1);
    core::release(made);
  }
}

TEST_F(EntryTest, AbortedRateChangeKeepsTheRate) {
  // The set succeeds without changing the rate. It asks the host for a configuration change, which
  // the host then performs or aborts.
  ASSERT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float64{44100.0}), 0);
  // The wait must come before the request is read, since element 0 exists only once the host has
  // recorded it.
  ASSERT_TRUE(host_->wait_for_configuration_requests(1));
  const hal::ConfigurationRequest request = host_->configuration_requests()[0];
  // The abort repeats the device and action of the recorded request, as a real host would answer
  // it.
  EXPECT_EQ(driver().AbortDeviceConfigurationChange(ref(), request.device, request.action, nullptr), 0);
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyNominalSampleRate).as<Float64>(), 48000.0);
}

// Storage holds what a previous run of the server stored under "box acquired".
struct StoredCase {
  const char* name;
  // A function rather than a ready value lets the test body create the object, so the reference
  // count it checks later starts fresh in each case.
  core::Ref<core::Object> (*make)();
  bool acquired;
};

class InitialisationTest : public DriverTest, public ::testing::WithParamInterface<StoredCase> {
 protected:
  // The value has to be in storage before the driver initialises, so SetUp must leave that step to
  // the test body.
  InitialisationTest() { initialize_in_setup_ = false; }
};

TEST_P(InitialisationTest, RestoresTheAcquiredFlagFromStorage) {
  const core::Ref<core::Object> stored = GetParam().make();
  host_->store("box acquired", stored.get());
  ASSERT_EQ(host_->initialize(), 0);
  // An empty storage and a value of the wrong type both give acquired, so that is the default. A
  // number counts as true when it is not zero: 7 gives 1 and 0 gives 0, while the string "0" is
  // not parsed.
  EXPECT_EQ(get(kBox, kAudioBoxPropertyAcquired).as<UInt32>(), GetParam().acquired ? 1u : 0u);
  // The plug-in released the value it was handed: only the test and the storage hold it.
  // (Booleans are constants, which are not counted.)
  if (stored && core::cast<core::Boolean>(stored.get()) == nullptr) {
    EXPECT_EQ(core::retain_count(stored.get()), 2);
  }
  // No box name was stored, so the driver's own default must appear whatever the acquired flag
  // was.
  EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "KAVREN Box");
}

// Booleans come from shared constants, so those two cases wrap them with retain instead of taking
// over a new reference as the make calls do. The names become part of the test names, where
// GoogleTest allows no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Stored, InitialisationTest,
    ::testing::Values(
        StoredCase{"nothing", [] { return core::Ref<core::Object>(); }, true},
        StoredCase{"number0", [] { return core::Ref<core::Object>(core::Number::make(0)); }, false},
        StoredCase{"number7", [] { return core::Ref<core::Object>(core::Number::make(7)); }, true},
        StoredCase{"false", [] { return core::Ref<core::Object>::retain(const_cast<core::Boolean*>(core::Boolean::get(false))); }, false},
        StoredCase{"true", [] { return core::Ref<core::Object>::retain(const_cast<core::Boolean*>(core::Boolean::get(true))); }, true},
        StoredCase{"string", [] { return core::Ref<core::Object>(core::String::make("0")); }, true}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kavren::audio::testing
