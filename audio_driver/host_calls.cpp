/*
 * Passes property changes, sample-rate requests and the box's acquired flag to the host. A notice
 * is built as a Change, then sent on the calling thread or captured by value in work for the
 * global queue. A null host or host function turns the call into a no-op.
 */
#include "host_calls.h"

#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <kavren/dispatch/queue.h>

namespace kavren::audio {
namespace {

// One notification, copied whole into deferred work.
struct Change {
  AudioObjectID object = kAudioObjectUnknown;
  UInt32 count = 0;
  AudioObjectPropertyAddress addresses[2] = {};

  Change(AudioObjectID id, std::initializer_list<AudioObjectPropertySelector> selectors) : object(id) {
    for (AudioObjectPropertySelector selector : selectors) {
      // The array holds two addresses; further selectors are dropped without an error.
      if (count == 2) break;
      addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    }
  }
  void send() const {
    // Read at send time, so deferred work uses the host stored when it runs, not when it was
    // queued.
    AudioServerPlugInHostRef host = gPlugIn_Host;
    if (host != nullptr && host->PropertiesChanged != nullptr) host->PropertiesChanged(host, object, count, addresses);
  }
};

}  // namespace

void notify(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors) {
  Change(object, selectors).send();
}

void notify_soon(AudioObjectID object, AudioObjectPropertySelector selector) {
  dispatch::global_queue()->async([change = Change(object, {selector})] { change.send(); });
}

void notify_after(uint64_t delay_ns, AudioObjectID object, AudioObjectPropertySelector selector) {
  dispatch::after(delay_ns, dispatch::global_queue(), [change = Change(object, {selector})] { change.send(); });
}

void request_sample_rate(Float64 rate) {
  // The rate travels as an integer action code, so a fraction is lost: 44100.5 becomes 44100.
  const auto action = static_cast<UInt64>(rate);
  dispatch::global_queue()->async([action] {
    AudioServerPlugInHostRef host = gPlugIn_Host;
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
      host->RequestDeviceConfigurationChange(host, kID_Device, action, nullptr);
    }
  });
}

// Runs on the calling thread, so the caller waits for the host's function to return.
void store_box_acquired(bool acquired) {
  AudioServerPlugInHostRef host = gPlugIn_Host;
  if (host == nullptr || host->WriteToStorage == nullptr) return;
  host->WriteToStorage(host, core::String::constant(kBoxAcquiredKey), core::Boolean::get(acquired));
}

}  // namespace kavren::audio
