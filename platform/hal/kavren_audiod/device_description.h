// What the daemon reads of a plug-in's devices through the driver interface to publish them:
// the device list, and per device its name, UID, nominal rate and streams with their formats,
// latencies and safety offsets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <kavren/hal/audio_types.h>
#include <kavren/hal/plugin_interface.h>

namespace kavren::audiod {

struct StreamDescription {
  AudioObjectID id = 0;
  bool input = false;  // an input stream is recorded from; an output stream is played to
  UInt32 index = 0;    // among the device's streams of the same direction
  Float64 rate = 0;
  UInt32 channels = 0;
  UInt32 latency = 0;  // frames: the device's latency and safety offset and the stream's latency
  bool operator==(const StreamDescription&) const = default;
};

struct DeviceDescription {
  AudioObjectID id = 0;
  std::string name, uid;
  Float64 nominal_rate = 0;
  std::vector<StreamDescription> streams;
  bool operator==(const DeviceDescription&) const = default;
};

// The plug-in object's device list.
std::vector<AudioObjectID> read_device_list(AudioServerPlugInDriverRef driver);

// One device; none when the device does not answer its name or UID. Streams whose virtual format
// is not interleaved 32-bit float are left out, with a line on standard error.
std::optional<DeviceDescription> read_device(AudioServerPlugInDriverRef driver, AudioObjectID device);

}  // namespace kavren::audiod
