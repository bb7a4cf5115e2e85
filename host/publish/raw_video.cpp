#include "raw_video.h"

#include <libyuv.h>

namespace kavren::publish {
namespace {

struct Named {
  const char* name;
  RawFormat format;
};

constexpr Named kFormats[] = {{"bgra", RawFormat::kBGRA},       {"rgba", RawFormat::kRGBA},
                              {"rgb24", RawFormat::kRGB24},     {"yuv420p", RawFormat::kYUV420P},
                              {"nv12", RawFormat::kNV12},       {"yuyv422", RawFormat::kYUYV422}};

// Chroma planes cover pixel pairs: an odd width or height has a last half-covered pair.
size_t half(int32_t n) { return (size_t(n) + 1) / 2; }

}  // namespace

std::optional<RawFormat> raw_format_named(const std::string& name) {
  for (const Named& f : kFormats) {
    if (name == f.name) return f.format;
  }
  return std::nullopt;
}

const char* raw_format_name(RawFormat format) {
  for (const Named& f : kFormats) {
    if (format == f.format) return f.name;
  }
  return "";
}

const char* raw_format_names() { return "bgra, rgba, rgb24, yuv420p, nv12, yuyv422"; }

size_t raw_frame_bytes(RawFormat format, int32_t width, int32_t height) {
  const size_t w = size_t(width), h = size_t(height);
  switch (format) {
    case RawFormat::kBGRA:
    case RawFormat::kRGBA: return w * h * 4;
    case RawFormat::kRGB24: return w * h * 3;
    case RawFormat::kYUV420P:
    case RawFormat::kNV12: return w * h + 2 * half(width) * half(height);
    case RawFormat::kYUYV422: return half(width) * 4 * h;
  }
  return 0;
}

// libyuv names formats by their 32-bit word, so its "ARGB" is the bytes B, G, R, A in memory
// (our BGRA), its "ABGR" the bytes R, G, B, A and its "RAW" the bytes R, G, B. Its YUV
// conversions use the BT.601 studio-range matrix, ffmpeg's default for these formats.
void raw_frame_to_bgra(RawFormat format, const uint8_t* frame, int32_t w, int32_t h, uint8_t* dst,
                       int32_t dst_stride) {
  const int32_t cw = int32_t(half(w));
  const uint8_t* chroma = frame + size_t(w) * size_t(h);
  switch (format) {
    case RawFormat::kBGRA: libyuv::ARGBCopy(frame, w * 4, dst, dst_stride, w, h); break;
    case RawFormat::kRGBA: libyuv::ABGRToARGB(frame, w * 4, dst, dst_stride, w, h); break;
    case RawFormat::kRGB24: libyuv::RAWToARGB(frame, w * 3, dst, dst_stride, w, h); break;
    case RawFormat::kYUV420P: {
      const uint8_t* v = chroma + size_t(cw) * half(h);
      libyuv::I420ToARGB(frame, w, chroma, cw, v, cw, dst, dst_stride, w, h);
      break;
    }
    case RawFormat::kNV12: libyuv::NV12ToARGB(frame, w, chroma, cw * 2, dst, dst_stride, w, h); break;
    case RawFormat::kYUYV422: libyuv::YUY2ToARGB(frame, cw * 4, dst, dst_stride, w, h); break;
  }
}

}  // namespace kavren::publish
