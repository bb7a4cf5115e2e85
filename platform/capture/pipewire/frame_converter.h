// One camera frame into 32-bit BGRA with libyuv: packed RGB and YUV formats, NV12 and I420 in one
// block or in planes of their own, and MJPEG. A frame that is shorter than its rows say, or an
// MJPEG frame that is not one whole picture of the negotiated size, is refused with the reason,
// so that no half-converted picture is ever delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera_formats.h"

namespace kavren::capture::pipewire {

struct FramePlane {
  const uint8_t* data;
  size_t size;     // bytes of valid data from `data`
  int32_t stride;  // bytes per row; 0: the packed row length of the format
};

struct CameraFrame {
  PixelKind kind;
  int32_t width;
  int32_t height;
  FramePlane planes[3];
  int plane_count;  // 1 for a frame in one block, else one per plane
};

// Writes the frame as BGRA rows of dst_stride bytes. Returns an empty string on success, else why
// the frame was refused (dst is then left in an unspecified state and must not be delivered).
// `scratch` holds the decoded planes of an MJPEG frame; it grows once to the largest frame.
std::string convert_frame(const CameraFrame& frame, uint8_t* dst, int32_t dst_stride,
                          std::vector<uint8_t>& scratch);

}  // namespace kavren::capture::pipewire
