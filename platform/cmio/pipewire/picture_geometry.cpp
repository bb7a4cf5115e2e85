// Locating a picture in a shared buffer.
#include "picture_geometry.h"

#include <cstdarg>
#include <cstdio>
#include <type_traits>

namespace kavren::cmio::pipewire {
namespace {

using u64 = unsigned long long;  // printable as %llu

constexpr u64 kBytesPerPixel = 4;

// A stride arrives as a signed 32-bit number, so no accepted stride exceeds what pixman takes
// (INT32_MAX); 2^31 and above read as negative and are refused.
static_assert(std::is_same_v<decltype(BufferGeometry::chunk_stride), int32_t>);
static_assert(sizeof(size_t) >= sizeof(u64));

bool add(u64 a, u64 b, u64* sum) { return !__builtin_add_overflow(a, b, sum); }
bool multiply(u64 a, u64 b, u64* product) { return !__builtin_mul_overflow(a, b, product); }

LocatedPicture refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
LocatedPicture refuse(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return {{}, text};
}

}  // namespace

LocatedPicture locate_picture(const BufferGeometry& buffer, const PictureLimits& limits) {
  u64 x = 0, y = 0, w = buffer.format_width, h = buffer.format_height;
  if (buffer.has_crop && (buffer.crop_width != 0 || buffer.crop_height != 0)) {
    if (buffer.crop_x < 0 || buffer.crop_y < 0) {
      return refuse("picture position %d,%d is outside its buffer", buffer.crop_x, buffer.crop_y);
    }
    x = u64(buffer.crop_x), y = u64(buffer.crop_y);
    w = buffer.crop_width, h = buffer.crop_height;
  }
  const u64 side = limits.max_side, max_pixels = limits.max_pixels;
  u64 pixels = 0;
  if (w == 0 || h == 0 || w > side || h > side || !multiply(w, h, &pixels) || pixels > max_pixels) {
    return refuse("picture size %llux%llu is outside 1 to %llu pixels, %llu a side", w, h, max_pixels, side);
  }
  u64 right = 0, bottom = 0;
  if (!add(x, w, &right) || !add(y, h, &bottom) || right > side || bottom > side) {
    return refuse("picture %llux%llu at %llu,%llu reaches past %llu pixels a side", w, h, x, y, side);
  }
  if (buffer.chunk_stride < 0) return refuse("row stride %d is negative", buffer.chunk_stride);
  u64 row = 0;  // the bytes of a row up to the picture's right edge
  if (!multiply(right, kBytesPerPixel, &row)) return refuse("picture rows of %llu pixels are too long", right);
  const u64 stride = buffer.chunk_stride > 0 ? u64(buffer.chunk_stride) : row;
  if (stride < row || stride % kBytesPerPixel != 0) {
    return refuse("row stride %llu does not hold %llu BGRA pixels", stride, right);
  }
  // From the chunk's start: to the picture's first pixel, and just past its last one, the last row
  // counted only as far as the picture reaches.
  u64 first = 0, x_bytes = 0, last_row = 0, end = 0, w_bytes = 0;
  const bool fits_64_bits = multiply(y, stride, &first) && multiply(x, kBytesPerPixel, &x_bytes) &&
                            add(first, x_bytes, &first) && multiply(h - 1, stride, &last_row) &&
                            add(first, last_row, &end) && multiply(w, kBytesPerPixel, &w_bytes) &&
                            add(end, w_bytes, &end);
  if (!fits_64_bits) {
    return refuse("a %llux%llu picture at %llu,%llu with row stride %llu lies past any memory", w, h, x, y, stride);
  }
  if (end > buffer.chunk_size) {
    return refuse("it holds %u bytes, a %llux%llu picture at %llu,%llu with row stride %llu needs %llu",
                  buffer.chunk_size, w, h, x, y, stride, end);
  }
  u64 start = 0, stop = 0;
  if (!add(buffer.chunk_offset, first, &start) || !add(buffer.chunk_offset, end, &stop) || stop > buffer.mapped_size) {
    return refuse("its picture from chunk offset %u lies outside its %llu bytes of memory", buffer.chunk_offset,
                  u64(buffer.mapped_size));
  }
  return {{uint32_t(w), uint32_t(h), size_t(stride), size_t(start)}, ""};
}

}  // namespace kavren::cmio::pipewire
