#include "frame_converter.h"

#include <libyuv.h>

#include "kavren/core/format.h"

namespace kavren::capture::pipewire {
namespace {

int32_t packed_row_bytes(PixelKind kind, int32_t width) {
  switch (kind) {
    case PixelKind::kBGRA:
    case PixelKind::kBGRx: return width * 4;
    case PixelKind::kRGB: return width * 3;
    case PixelKind::kYUY2:
    case PixelKind::kUYVY: return (width + 1) / 2 * 4;
    default: return width;  // the luma row of the planar formats
  }
}

// The planes of a frame: their start, stride and the bytes each needs.
struct Plane {
  const uint8_t* data;
  int32_t stride;
};

std::string too_short(size_t have, int32_t rows, int32_t stride) {
  return core::format("camera frame of %zu bytes is shorter than its %d rows of %d bytes", have,
                      rows, stride);
}

// Splits a planar frame (NV12: luma, interleaved chroma; I420: luma, U, V) into its planes,
// checking that each lies within the data. Empty on success.
std::string planar(const CameraFrame& f, Plane* out) {
  const int chroma_planes = f.kind == PixelKind::kNV12 ? 1 : 2;
  const int32_t chroma_rows = (f.height + 1) / 2;
  const int32_t luma_stride = f.planes[0].stride > 0 ? f.planes[0].stride : f.width;
  const int32_t chroma_default = f.kind == PixelKind::kNV12 ? (f.width + 1) / 2 * 2 : (f.width + 1) / 2;
  if (f.plane_count > chroma_planes) {  // each plane in a block of its own
    for (int i = 0; i <= chroma_planes; ++i) {
      const int32_t rows = i == 0 ? f.height : chroma_rows;
      const int32_t stride = f.planes[i].stride > 0 ? f.planes[i].stride : (i == 0 ? luma_stride : chroma_default);
      if (f.planes[i].size < size_t(stride) * size_t(rows)) return too_short(f.planes[i].size, rows, stride);
      out[i] = {f.planes[i].data, stride};
    }
    return {};
  }
  // One block: the planes follow each other; chroma rows are half as long for I420.
  const int32_t chroma_stride = f.kind == PixelKind::kNV12 ? luma_stride : (luma_stride + 1) / 2;
  const size_t need = size_t(luma_stride) * f.height + size_t(chroma_stride) * chroma_rows * chroma_planes;
  if (f.planes[0].size < need) {
    return core::format("camera frame of %zu bytes is shorter than the %zu bytes of its planes",
                        f.planes[0].size, need);
  }
  out[0] = {f.planes[0].data, luma_stride};
  const uint8_t* next = f.planes[0].data + size_t(luma_stride) * f.height;
  for (int i = 1; i <= chroma_planes; ++i) {
    out[i] = {next, chroma_stride};
    next += size_t(chroma_stride) * chroma_rows;
  }
  return {};
}

// A whole JPEG picture starts with a start-of-image marker and ends with an end-of-image marker
// (cameras may pad the frame with zero bytes after it).
bool whole_jpeg(const uint8_t* data, size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[size - 2] == 0xFF &&
         data[size - 1] == 0xD9;
}

// JPEG pictures hold full-range YCbCr. libyuv's one-step MJPGToARGB converts them with the
// studio-range matrix (191 grey comes out as 204), so the planes are decoded first and then
// converted with the JPEG matrix.
std::string mjpeg(const CameraFrame& f, uint8_t* dst, int32_t dst_stride, std::vector<uint8_t>& scratch) {
  const FramePlane& p = f.planes[0];
  int jw = 0, jh = 0;
  if (!whole_jpeg(p.data, p.size) || libyuv::MJPGSize(p.data, p.size, &jw, &jh) != 0) {
    return core::format("corrupt MJPEG frame of %zu bytes", p.size);
  }
  if (jw != f.width || jh != f.height) {
    return core::format("MJPEG frame of %dx%d where %dx%d was agreed", jw, jh, f.width, f.height);
  }
  const int32_t cw = (jw + 1) / 2, ch = (jh + 1) / 2;
  const size_t luma = size_t(jw) * jh, chroma = size_t(cw) * ch;
  if (scratch.size() < luma + 2 * chroma) scratch.resize(luma + 2 * chroma);
  uint8_t* y = scratch.data();
  uint8_t* u = y + luma;
  uint8_t* v = u + chroma;
  if (libyuv::MJPGToI420(p.data, p.size, y, jw, u, cw, v, cw, jw, jh, jw, jh) != 0 ||
      libyuv::J420ToARGB(y, jw, u, cw, v, cw, dst, dst_stride, jw, jh) != 0) {
    return core::format("corrupt MJPEG frame of %zu bytes", p.size);
  }
  return {};
}

}  // namespace

std::string convert_frame(const CameraFrame& f, uint8_t* dst, int32_t dst_stride,
                          std::vector<uint8_t>& scratch) {
  if (f.plane_count < 1 || f.planes[0].data == nullptr || f.width < 1 || f.height < 1) {
    return "camera frame without data";
  }
  if (f.kind == PixelKind::kMJPEG) return mjpeg(f, dst, dst_stride, scratch);
  const int32_t w = f.width, h = f.height;
  if (f.kind == PixelKind::kNV12 || f.kind == PixelKind::kI420) {
    Plane p[3];
    if (std::string why = planar(f, p); !why.empty()) return why;
    const int r = f.kind == PixelKind::kNV12
                      ? libyuv::NV12ToARGB(p[0].data, p[0].stride, p[1].data, p[1].stride, dst, dst_stride, w, h)
                      : libyuv::I420ToARGB(p[0].data, p[0].stride, p[1].data, p[1].stride, p[2].data,
                                           p[2].stride, dst, dst_stride, w, h);
    return r == 0 ? std::string() : "the frame cannot be converted";
  }
  const int32_t row = packed_row_bytes(f.kind, w);
  const int32_t stride = f.planes[0].stride > 0 ? f.planes[0].stride : row;
  if (stride < row) return core::format("camera frame rows of %d bytes are shorter than %d", stride, row);
  if (f.planes[0].size < size_t(stride) * size_t(h)) return too_short(f.planes[0].size, h, stride);
  const uint8_t* src = f.planes[0].data;
  int r = 0;
  switch (f.kind) {
    case PixelKind::kBGRA: r = libyuv::ARGBCopy(src, stride, dst, dst_stride, w, h); break;
    case PixelKind::kBGRx:
      // libyuv has no copy that sets alpha; the padding byte becomes opaque afterwards.
      r = libyuv::ARGBCopy(src, stride, dst, dst_stride, w, h);
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* line = dst + size_t(y) * dst_stride;
        for (int32_t x = 0; x < w; ++x) line[4 * x + 3] = 0xFF;
      }
      break;
    case PixelKind::kRGB: r = libyuv::RAWToARGB(src, stride, dst, dst_stride, w, h); break;  // R, G, B bytes
    case PixelKind::kYUY2: r = libyuv::YUY2ToARGB(src, stride, dst, dst_stride, w, h); break;
    case PixelKind::kUYVY: r = libyuv::UYVYToARGB(src, stride, dst, dst_stride, w, h); break;
    default: return "the frame cannot be converted";
  }
  return r == 0 ? std::string() : "the frame cannot be converted";
}

}  // namespace kavren::capture::pipewire
