// The box: acquiring and releasing it (storage and notifications), identify, and its name.
#include <atomic>
#include <mutex>
#include <thread>

#include <kavren/core/log.h>
#include <kavren/core/number.h>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

using BoxTest = DriverTest;

// Returns the selectors in the order they were sent, so the comparisons below also check the
// order. Each address is checked on the way to have the global scope and the main element.
std::vector<AudioObjectPropertySelector> selectors(const hal::Notification& notification) {
  std::vector<AudioObjectPropertySelector> out;
  for (const auto& a : notification.addresses) {
    EXPECT_EQ(a.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(a.mElement, kAudioObjectPropertyElementMain);
    out.push_back(a.mSelector);
  }
  return out;
}

// Returns false and leaves *value alone when nothing is stored under the key or the stored object
// is not a Boolean, so a missing entry is not mistaken for a stored false.
bool stored_flag(const hal::PlugInHost& host, bool* value) {
  const core::Ref<core::Object> stored = host.stored("box acquired");
  const auto* flag = core::cast<core::Boolean>(stored.get());
  if (flag != nullptr) *value = flag->value();
  return flag != nullptr;
}

TEST_F(BoxTest, AcquireCycleStoresTheFlagAndNotifiesBothObjects) {
  // Any non-zero value means acquired: no change, nothing stored or sent.
  EXPECT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32{5}), 0);
  // Nothing stored after setting 5 shows that the box was already acquired when the test began.
  EXPECT_EQ(host_->stored("box acquired").get(), nullptr);
  EXPECT_TRUE(host_->notifications().empty());

  // Zero releases the box, which is a real change: the flag is stored and two objects are
  // notified.
  EXPECT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32{0}), 0);
  // Starts as the opposite of the expected value, so the false checked below can only have come
  // from the storage.
  bool flag = true;
  ASSERT_TRUE(stored_flag(*host_, &flag));
  EXPECT_FALSE(flag);
  // One of the two notifications is sent from another thread, so it may arrive after set has
  // returned.
  ASSERT_TRUE(host_->wait_for_notifications(2));
  const auto sent = host_->notifications();
  ASSERT_EQ(sent.size(), 2u);
  // The two come from different threads and may be recorded in either order, so they are told
  // apart by object and not by position.
  const hal::Notification* box = sent[0].object == kBox ? &sent[0] : &sent[1];
  const hal::Notification* plugin = sent[0].object == kBox ? &sent[1] : &sent[0];
  EXPECT_EQ(box->object, kBox);
  EXPECT_EQ(selectors(*box), (std::vector{kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList}));
  EXPECT_EQ(box->thread, std::this_thread::get_id());
  EXPECT_EQ(plugin->object, kPlugIn);
  EXPECT_EQ(selectors(*plugin), (std::vector{kAudioPlugInPropertyDeviceList}));
  EXPECT_NE(plugin->thread, std::this_thread::get_id()) << "the plug-in's list is announced from the global queue";

  // The device is gone from every device list, but still answers its own properties.
  EXPECT_EQ(get(kBox, kAudioBoxPropertyAcquired).as<UInt32>(), 0u);
  // There is room for two 4-byte object IDs, yet only 4 bytes come back: the box remains and the
  // device is left out.
  const Got owned = get(kPlugIn, kAudioObjectPropertyOwnedObjects, {.room = 8});
  EXPECT_EQ(owned.size, 4u);
  EXPECT_EQ(owned.as<UInt32>(), kBox);
  // An empty list has size 0 whatever the room: none at all, exactly one ID, or plenty.
  for (UInt32 room : {0u, 4u, 64u}) EXPECT_EQ(get(kPlugIn, kAudioPlugInPropertyDeviceList, {.room = room}).size, 0u);
  EXPECT_EQ(get(kBox, kAudioBoxPropertyDeviceList, {.room = 0}).status, 0);
  // Starts at a value that is no valid answer here, so a size_of that wrote nothing would fail the
  // checks.
  UInt32 size = 9;
  EXPECT_EQ(size_of(kPlugIn, address(kAudioObjectPropertyOwnedObjects), &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(size_of(kBox, address(kAudioBoxPropertyDeviceList), &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(text(kDevice, kAudioDevicePropertyDeviceUID), "KAVRENAudioDevice_UID");

  // Acquiring again takes the same path back: true is stored, and the device returns to the
  // plug-in's list.
  EXPECT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32{1}), 0);
  ASSERT_TRUE(stored_flag(*host_, &flag));
  EXPECT_TRUE(flag);
  // The host keeps earlier notifications, so the total is four: two from the release and two from
  // this acquire.
  EXPECT_TRUE(host_->wait_for_notifications(4));
  EXPECT_EQ(get(kPlugIn, kAudioPlugInPropertyDeviceList).as<UInt32>(), kDevice);
  // Two bytes are refused for their size, though the value itself would mean acquired.
  EXPECT_EQ(set(kBox, kAudioBoxPropertyAcquired, uint16_t{1}), kBadSize);
}

// Three bytes cannot hold one 4-byte object ID, so the list read fails. The name read after it is
// the real check: it has to return, which it could not do if it waited on a lock the failed read
// had kept.
TEST_F(BoxTest, DeviceListFailureLeavesTheStateLockFree) {
  EXPECT_EQ(get(kBox, kAudioBoxPropertyDeviceList, {.room = 3}).status, kBadSize);
  EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "KAVREN Box");
}

// Collects what the driver writes to the system log. The mutex guards the list because the sink
// runs on whichever thread logs, and system_log hands out a copy so that tests can inspect it
// without the lock.
class IdentifyTest : public BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    sink_ = std::make_unique<log::ScopedSink>([this](const log::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (record.level == log::Level::kSystem) system_log_.push_back(record);
    });
  }
  std::vector<log::Record> system_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_log_;
  }
  std::mutex mutex_;
  std::vector<log::Record> system_log_;
  // Declared last so that it is destroyed first: its callback uses the mutex and the list above,
  // which must outlive it.
  std::unique_ptr<log::ScopedSink> sink_;
};

constexpr char kIdentifyMessage[] = "The identify property has been set on the Box implemented by the NullAudio driver.";

// Refused for its size, the set is still logged, and nothing waits on the clock to notify.
TEST_F(IdentifyTest, LoggedBeforeTheSizeCheck) {
  // The clock may already hold other waiting work, so the tests compare against this count and not
  // against zero.
  const size_t idle = clock_.pending();
  EXPECT_EQ(set(kBox, kAudioObjectPropertyIdentify, UInt64{1}), kBadSize);
  const auto logged = system_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, kIdentifyMessage);
  EXPECT_EQ(logged[0].priority, log::kPriorityNotice);
  EXPECT_EQ(clock_.pending(), idle);
  EXPECT_TRUE(host_->notifications().empty());
}

// The notification waits on the clock until two seconds have passed, not a nanosecond less.
TEST_F(IdentifyTest, NotifiedTwoSecondsLater) {
  const size_t idle = clock_.pending();
  EXPECT_EQ(set(kBox, kAudioObjectPropertyIdentify, UInt32{123}), 0);
  EXPECT_EQ(system_log().size(), 1u);
  ASSERT_EQ(clock_.pending(), idle + 1);
  // One nanosecond short of 2,000,000,000, so the notification must still be pending; the advance
  // by 1 below reaches the exact time.
  clock_.advance(1'999'999'999);
  EXPECT_EQ(clock_.pending(), idle + 1) << "due before two seconds";
  EXPECT_TRUE(host_->notifications().empty());
  clock_.advance(1);
  // Asserted rather than expected, because sent[0] below needs at least one entry.
  ASSERT_TRUE(host_->wait_for_notifications(1));
  EXPECT_EQ(clock_.pending(), idle);
  const auto sent = host_->notifications();
  EXPECT_EQ(sent[0].object, kBox);
  EXPECT_EQ(selectors(sent[0]), (std::vector{kAudioObjectPropertyIdentify}));
  EXPECT_EQ(get(kBox, kAudioObjectPropertyIdentify).as<UInt32>(), 0u) << "nothing is stored";
}

// Follows the reference count through set, get and replacement, using a string equal to the name
// the box already has.
TEST_F(BoxTest, NameSetNotifiesEvenWhenUnchanged) {
  const core::Ref<core::String> same = core::String::make("KAVREN Box");
  const CFObject same_ref = same.get();
  EXPECT_EQ(set(kBox, kAudioObjectPropertyName, same_ref), 0);
  ASSERT_EQ(host_->notifications().size(), 1u);
  EXPECT_EQ(selectors(host_->notifications()[0]), (std::vector{kAudioObjectPropertyName}));
  EXPECT_EQ(host_->notifications()[0].thread, std::this_thread::get_id());
  // The plug-in keeps a reference of its own to the host's string, and hands out more.
  EXPECT_EQ(core::retain_count(same.get()), 2);
  const Got got = get(kBox, kAudioObjectPropertyName);
  EXPECT_EQ(got.as<CFObject>(), same_ref);
  // Three holders: this test's Ref, the plug-in, and the reference that get handed to the caller.
  // The release below gives back the last of these.
  EXPECT_EQ(core::retain_count(same.get()), 3);
  core::release(got.as<CFObject>());

  const core::Ref<core::String> renamed = core::String::make("Studio");
  const CFObject renamed_ref = renamed.get();
  EXPECT_EQ(set(kBox, kAudioObjectPropertyName, renamed_ref), 0);
  // Only this test's Ref is left, so replacing the name must drop the plug-in's reference exactly
  // once.
  EXPECT_EQ(core::retain_count(same.get()), 1) << "the old name was released";
  EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "Studio");
  EXPECT_EQ(host_->stored("box name").get(), nullptr) << "the name is not stored";
}

// An object of another type is refused and the name stays, while a null reference is accepted and
// replaces it.
TEST_F(BoxTest, NameMustBeAStringOrNone) {
  const core::Ref<core::Number> number = core::Number::make(1);
  const CFObject number_ref = number.get(), none = nullptr;
  EXPECT_EQ(set(kBox, kAudioObjectPropertyName, number_ref), kIllegal);
  // The refused object gains no reference, so a failed set leaks nothing.
  EXPECT_EQ(core::retain_count(number.get()), 1);
  EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "KAVREN Box");
  EXPECT_EQ(set(kBox, kAudioObjectPropertyName, none), 0);
  const Got got = get(kBox, kAudioObjectPropertyName);
  // Having no name is a valid answer: the call succeeds and hands out null, with nothing to
  // release.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.as<CFObject>(), nullptr);
}

}  // namespace
}  // namespace kavren::audio::testing

namespace kavren::audio::testing {
namespace {

// Clients on several threads: one acquires and releases the box while others read the lists that
// depend on it and change controls. Every list read is one of the two consistent states.
TEST_F(BoxTest, ConcurrentClientsSeeConsistentLists) {
  // Set by the toggler after its last change; it ends both the controls thread and the reading
  // loop below.
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Even steps release the box and odd ones acquire it. The first, 0, makes a real change, and
    // the last, 199, leaves the box acquired.
    for (UInt32 i = 0; i < 200; ++i) set(kBox, kAudioBoxPropertyAcquired, UInt32{i % 2});
    stop = true;
  });
  std::thread controls([&] {
    // Runs through the volumes 0.0 to 0.9 for as long as the box is being toggled.
    for (UInt32 i = 0; !stop; ++i) set(kOutputVolume, kAudioLevelControlPropertyScalarValue, Float32(i % 10) / 10);
  });
  while (!stop) {
    // Each list is checked by itself. The box may change between the two reads, so one may include
    // the device while the other does not.
    const Got owned = get(kPlugIn, kAudioObjectPropertyOwnedObjects);
    // 4 bytes are the box alone, 8 the box and the device; the box comes first in both.
    ASSERT_TRUE(owned.size == 4 || owned.size == 8);
    EXPECT_EQ(owned.as<UInt32>(), kBox);
    const Got devices = get(kBox, kAudioBoxPropertyDeviceList);
    ASSERT_TRUE(devices.size == 0 || (devices.size == 4 && devices.as<UInt32>() == kDevice));
  }
  toggler.join();
  controls.join();
}

}  // namespace
}  // namespace kavren::audio::testing
