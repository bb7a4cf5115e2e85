// The test bars (test_pattern.h) in the picture formats cameras send, made from the BGRA picture
// with libyuv and libjpeg-turbo, for test cameras, conversion tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavren::test {

struct Picture {
  std::vector<uint8_t> bytes;  // planar formats: the planes one after the other
  int32_t stride = 0;          // of the first plane; 0 for MJPEG
};

// format: bgra, bgrx (alpha bytes 0), rgb (bytes R, G, B), yuy2, uyvy, nv12, i420, mjpeg
// (quality 95, 4:2:0) or gray (a flat grey 8-bit picture).
Picture bars_picture(const std::string& format, int32_t width, int32_t height);

}  // namespace kavren::test
