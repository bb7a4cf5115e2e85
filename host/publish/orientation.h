// A photo's EXIF orientation: the tag that says how the stored pixels must be turned to be seen
// upright (cameras store a portrait photo as landscape pixels with orientation 6 or 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavren::publish {

// A BGRA picture with packed rows.
struct BgraPicture {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
};

// The orientation (1 to 8) in the payload of a JPEG APP1 segment ("Exif\0\0" and a TIFF
// structure), or 1 when it holds none or a value outside 1..8. Every offset is checked against
// the payload: a broken segment reads as upright.
int exif_orientation(const uint8_t* app1, size_t size);

// The picture turned upright for an orientation: 1 as stored, 2 mirrored left to right, 3 turned
// half round, 4 mirrored top to bottom, 5 transposed, 6 turned a quarter clockwise, 7 transversed,
// 8 turned a quarter anticlockwise. 5 to 8 swap width and height.
BgraPicture upright(const BgraPicture& stored, int orientation);

}  // namespace kavren::publish
