// Internal: where a BGRA picture lies in a buffer a feeder shared, worked out from the numbers the
// feeder wrote (its chunk and crop metadata) and the size of the memory mapped here, and nothing
// else. Every number is the feeder's and may be anything: all arithmetic is in 64 bits with every
// step checked for overflow, so an accepted picture's bytes, every row of them, lie inside the
// buffer's chunk and inside the mapped memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavren::cmio::pipewire {

// A buffer as the feeder describes it, read once (the feeder may rewrite it at any time).
struct BufferGeometry {
  uint64_t mapped_size = 0;  // bytes of the buffer's data that are mapped here
  uint32_t chunk_offset = 0;  // where its data starts, from the start of the mapped data
  uint32_t chunk_size = 0;    // how many bytes of data follow
  int32_t chunk_stride = 0;   // bytes from one row to the next; 0 for rows packed tightly
  uint32_t format_width = 0;  // the negotiated size, the picture's when there is no crop
  uint32_t format_height = 0;
  bool has_crop = false;  // the buffer carries crop metadata; a 0x0 crop there gives no size
  int32_t crop_x = 0;
  int32_t crop_y = 0;
  uint32_t crop_width = 0;
  uint32_t crop_height = 0;
};

// What a picture may be: at most max_pixels pixels and max_side pixels a side, with its crop's
// far edges also within max_side.
struct PictureLimits {
  uint64_t max_pixels;
  uint32_t max_side;
};

// Where the picture lies: `offset` is its first pixel from the start of the mapped data.
struct PictureSpan {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  size_t offset = 0;
};

// The picture, or why the buffer cannot be read as one (refusal empty when it can).
struct LocatedPicture {
  PictureSpan picture;
  std::string refusal;
};

LocatedPicture locate_picture(const BufferGeometry& buffer, const PictureLimits& limits);

}  // namespace kavren::cmio::pipewire
