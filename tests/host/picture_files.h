// Pictures for the tests of what kavren_publish shows: a picture of flat blocks (which survives
// chroma subsampling and JPEG within a small rounding), written as PNG or JPEG (with an EXIF
// orientation), and read back from the PNG a viewer saves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavren::test {

// The largest difference of any channel that a JPEG of a BlockPicture (quality 100, 4:4:4) shows.
inline constexpr int kJpegTolerance = 8;
// The largest difference that 8-bit studio-range YUV with 4:2:0 or 4:2:2 chroma shows on it.
inline constexpr int kYuvTolerance = 4;

// BGRA, packed rows: 16x16 blocks, each of its own colour, opaque. `salt` changes every colour.
struct BlockPicture {
  BlockPicture(int w, int h, int salt = 0);
  // The largest difference of any byte against a picture of the same size (256 when the size
  // differs).
  int difference(const std::vector<uint8_t>& other, int w, int h) const;
  int width, height;
  std::vector<uint8_t> pixels;
};

// The picture as one raw frame of an ffmpeg pixel format (bgra, rgba, rgb24, yuv420p, nv12,
// yuyv422), made with libyuv's BT.601 studio-range conversions as ffmpeg's are.
std::string raw_frame(const std::string& format, const std::vector<uint8_t>& bgra, int w, int h);

bool write_png(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h);
// Quality 100; with an APP1 EXIF segment carrying `orientation` unless it is 0.
bool write_jpeg(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h, int orientation);
// A PNG as BGRA; false when it cannot be read.
bool read_png(const std::string& path, std::vector<uint8_t>& bgra, int& w, int& h);
std::string read_file(const std::string& path);

}  // namespace kavren::test
