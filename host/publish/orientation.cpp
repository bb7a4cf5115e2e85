/*
 * Finds how a photo must be turned, and turns it. One function walks the TIFF directory inside an
 * EXIF payload and answers 1 for anything it cannot follow; the other takes such a number and
 * builds a new picture. Neither keeps state, and a number outside 2 to 8 gives an unchanged copy.
 */
#include "orientation.h"

#include <libyuv.h>

#include <cstring>

namespace kavren::publish {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

// Reads TIFF integers in the byte order the structure declares.
struct Tiff {
  const uint8_t* data;
  size_t size;
  bool little;

  // Subtracts instead of adding, so a huge offset from the file cannot wrap round and pass. The
  // integer readers below do not check, so bounds must be settled before they are called.
  bool has(size_t offset, size_t bytes) const { return offset <= size && bytes <= size - offset; }
  uint16_t u16(size_t at) const {
    return little ? uint16_t(data[at] | data[at + 1] << 8) : uint16_t(data[at] << 8 | data[at + 1]);
  }
  uint32_t u32(size_t at) const {
    return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : uint32_t(u16(at)) << 16 | u16(at + 2);
  }
};

}  // namespace

int exif_orientation(const uint8_t* app1, size_t size) {
  static constexpr char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Six marker bytes plus the eight-byte TIFF header, which makes the fixed reads at offsets 0 to
  // 7 valid.
  if (app1 == nullptr || size < 6 + 8 || std::memcmp(app1, kExif, 6) != 0) return 1;
  Tiff t{app1 + 6, size - 6, false};
  if (t.data[0] == 'I' && t.data[1] == 'I') {
    t.little = true;
  } else if (!(t.data[0] == 'M' && t.data[1] == 'M')) {
    return 1;
  }
  if (t.u16(2) != 42) return 1;
  const size_t ifd = t.u32(4);
  if (!t.has(ifd, 2)) return 1;
  const size_t entries = t.u16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow a two-byte count, so with ifd at 8 the second one starts at 22.
    const size_t at = ifd + 2 + i * 12;
    if (!t.has(at, 12)) return 1;
    if (t.u16(at) != kOrientationTag) continue;
    const uint16_t value = t.u16(at + 8);  // a single SHORT sits at the start of the value field
    return t.u16(at + 2) == kTypeShort && t.u32(at + 4) == 1 && value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

// libyuv calls BGRA bytes "ARGB"; a negative height reads the source bottom row first, which turns
// each rotation into its mirrored counterpart.
BgraPicture upright(const BgraPicture& s, int orientation) {
  const bool swaps = orientation >= 5 && orientation <= 8;
  BgraPicture out;
  out.width = swaps ? s.height : s.width;
  out.height = swaps ? s.width : s.height;
  out.pixels.resize(s.pixels.size());
  const uint8_t* src = s.pixels.data();
  uint8_t* dst = out.pixels.data();
  const int src_stride = s.width * 4, dst_stride = out.width * 4;
  switch (orientation) {
    case 2: libyuv::ARGBMirror(src, src_stride, dst, dst_stride, s.width, s.height); break;
    case 3: libyuv::ARGBRotate(src, src_stride, dst, dst_stride, s.width, s.height, libyuv::kRotate180); break;
    case 4: libyuv::ARGBCopy(src, src_stride, dst, dst_stride, s.width, -s.height); break;
    // Flipping the rows sends (x, y) to (x, h-1-y), and the quarter turn sends that to (y, x),
    // which is the transpose.
    case 5: libyuv::ARGBRotate(src, src_stride, dst, dst_stride, s.width, -s.height, libyuv::kRotate90); break;
    case 6: libyuv::ARGBRotate(src, src_stride, dst, dst_stride, s.width, s.height, libyuv::kRotate90); break;
    case 7: libyuv::ARGBRotate(src, src_stride, dst, dst_stride, s.width, -s.height, libyuv::kRotate270); break;
    case 8: libyuv::ARGBRotate(src, src_stride, dst, dst_stride, s.width, s.height, libyuv::kRotate270); break;
    default: out.pixels = s.pixels; break;
  }
  return out;
}

}  // namespace kavren::publish
