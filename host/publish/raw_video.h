// Raw video frames as ffmpeg's rawvideo muxer writes them (every plane packed, rows without
// padding, chroma sizes rounded up), named with ffmpeg's pixel format names, and their conversion
// into the BGRA pictures the camera takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavren::publish {

enum class RawFormat { kBGRA, kRGBA, kRGB24, kYUV420P, kNV12, kYUYV422 };

// The format of an ffmpeg name (bgra, rgba, rgb24, yuv420p, nv12, yuyv422), or none.
std::optional<RawFormat> raw_format_named(const std::string& name);
const char* raw_format_name(RawFormat format);
// The names above, comma-separated, for messages.
const char* raw_format_names();

// Bytes of one frame of a width x height picture (both at least 1 and within the largest frame,
// so the size cannot overflow).
size_t raw_frame_bytes(RawFormat format, int32_t width, int32_t height);

// Converts one whole frame of raw_frame_bytes() bytes into BGRA rows of dst_stride bytes.
void raw_frame_to_bgra(RawFormat format, const uint8_t* frame, int32_t width, int32_t height,
                       uint8_t* dst, int32_t dst_stride);

}  // namespace kavren::publish
