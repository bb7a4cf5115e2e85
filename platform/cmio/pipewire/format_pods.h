// Internal: the format and buffer parameters of the camera's nodes, in PipeWire's pod form, and
// reading a negotiated format back.
#pragma once

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <vector>

namespace kavren::cmio::pipewire {

struct VideoSize {
  int32_t width;
  int32_t height;
  bool operator==(const VideoSize&) const = default;
};

// Frame rates a format allows, and the one offered first.
struct RateRange {
  spa_fraction preferred;
  spa_fraction min;
  spa_fraction max;
};

// How many buffers a link should have: the number preferred and the range allowed.
struct BufferCount {
  int32_t preferred;
  int32_t min;
  int32_t max;
};
// Enough for a frame on its way while the next is written, and a consumer or two holding one.
inline constexpr BufferCount kDefaultBuffers{4, 2, 8};

// The largest format of the camera (the sink takes it and any smaller one down to the smallest).
inline constexpr VideoSize kLargestFormat{3840, 2160};
inline constexpr VideoSize kSmallestFormat{1, 1};
// The most pixels a picture may have, in any shape (1080x1920, 2160x3840, 8294400x1 as well as
// 3840x2160): a buffer of the largest format holds every picture.
inline constexpr uint64_t kPictureMaxPixels = uint64_t(kLargestFormat.width) * uint64_t(kLargestFormat.height);

// One 32-bit BGRA format of a fixed size with a range of frame rates (EnumFormat).
const spa_pod* build_fixed_format(spa_pod_builder* b, VideoSize size, const RateRange& rates);
// One 32-bit BGRA format of a fixed size at one frame rate (EnumFormat).
const spa_pod* build_format_at_rate(spa_pod_builder* b, VideoSize size, spa_fraction rate);
// 32-bit BGRA of any size from kSmallestFormat to kLargestFormat at any rate (EnumFormat).
const spa_pod* build_sink_format(spa_pod_builder* b);
// Buffers with tightly packed rows of `size`, each with room for one frame of `room` (at least
// `size`), shareable with another process.
const spa_pod* build_buffers(spa_pod_builder* b, VideoSize size, VideoSize room, uint32_t data_types,
                             BufferCount count = kDefaultBuffers);
// The video crop metadata (ParamMeta). A feeder whose buffers carry it says in each one the size
// of the picture it holds, so one link carries pictures of every size without a renegotiation.
const spa_pod* build_crop_meta(spa_pod_builder* b);

// A negotiated raw video format: false unless it is raw video.
bool parse_video_format(const spa_pod* format, spa_video_info_raw* out);

}  // namespace kavren::cmio::pipewire
