// The driver's calls into the audio server's host interface. Every address sent has global scope
// and element 0; returned statuses are ignored. All of these do nothing before NullAudio_Initialize
// has stored a host.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "driver_state.h"

namespace kavren::audio {

// Tells the host, on the calling thread, that these properties of the object changed.
void notify(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors);
// The same from the global queue, soon; the caller does not wait.
void notify_soon(AudioObjectID object, AudioObjectPropertySelector selector);
// The same from the global queue, delay_ns from now.
void notify_after(uint64_t delay_ns, AudioObjectID object, AudioObjectPropertySelector selector);
// Asks the host, from the global queue, to change the device's sample rate; it answers later
// through NullAudio_PerformDeviceConfigurationChange.
void request_sample_rate(Float64 rate);

// The storage key of the box's acquired flag, and the write of that flag.
inline constexpr char kBoxAcquiredKey[] = "box acquired";
void store_box_acquired(bool acquired);

}  // namespace kavren::audio
