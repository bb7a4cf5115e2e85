// A publish stamp in a picture's pixels: the frame number and the moment the host published the
// frame, in nanoseconds of CLOCK_MONOTONIC (the same clock on every process of the machine), so a
// viewer can tell which frame it got and how long it took. The stamp sits in the first
// kStampPixels pixels of the first row, two bytes per pixel in blue and green, red 0, alpha 255,
// with a check value; it survives any path that passes the picture through unchanged. A picture
// that was scaled or letterboxed on the way loses it, and read_frame_stamp says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavren::host {

inline constexpr int kStampPixels = 10;

struct FrameStamp {
  uint32_t frame;
  uint64_t publish_ns;  // CLOCK_MONOTONIC
};

// Now, in nanoseconds of CLOCK_MONOTONIC.
uint64_t monotonic_now_ns();

// Writes the stamp into the first row of a BGRA picture at least kStampPixels wide; false (and
// nothing written) for a narrower one.
bool write_frame_stamp(uint8_t* first_row, int width, const FrameStamp& stamp);

// The stamp of a BGRA picture's first row, or none when there is none intact.
std::optional<FrameStamp> read_frame_stamp(const uint8_t* first_row, int width);

}  // namespace kavren::host
