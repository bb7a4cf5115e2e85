// The node properties by which the camera service describes a published stream on PipeWire, so
// that a client in another process can rebuild the device from the server's registry. The stream
// nodes also carry the standard keys: media.class (Video/Source for the stream applications open,
// Video/Sink for the one the camera tool feeds), media.role Camera on the source, node.description
// (the stream's localized name) and node.name (derived from the stream UID).
#pragma once

namespace kavren::cmio::pipewire {

inline constexpr char kKeyDeviceUid[] = "kavren.device.uid";
inline constexpr char kKeyDeviceName[] = "kavren.device.name";
inline constexpr char kKeyDeviceModel[] = "kavren.device.model";
inline constexpr char kKeyStreamUid[] = "kavren.stream.uid";
inline constexpr char kKeyStreamDirection[] = "kavren.stream.direction";  // kDirectionSource or kDirectionSink
inline constexpr char kKeyStreamIndex[] = "kavren.stream.index";          // decimal, 0-based, in the device's list

inline constexpr char kDirectionSource[] = "source";
inline constexpr char kDirectionSink[] = "sink";

// priority.driver of the nodes that pace video (the camera's source node, the feed's output
// stream): they drive only their own links. The server hangs nodes that have no driver of their
// own on the first running driver in priority order; the lowest priority puts every audio driver
// (a sound card, the microphone's own) before them.
inline constexpr char kVideoDriverPriority[] = "0";

}  // namespace kavren::cmio::pipewire
