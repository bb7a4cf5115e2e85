/*
 * Draws the bars once as BGRA and derives the requested format from that picture, so the colour
 * formats agree on what they show. libyuv converts the raw formats; encode_jpeg compresses an RGB
 * copy with libjpeg. A format name that no branch matches gives the flat grey picture.
 */
#include "test_pictures.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libyuv.h>

#include "test_pattern.h"

namespace kavren::test {
namespace {

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& bgra, int32_t w, int32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // libyuv names formats by little-endian word: its ARGB is B, G, R, A in memory and its RAW is R,
  // G, B, the order JCS_RGB expects.
  libyuv::ARGBToRAW(bgra.data(), w * 4, rgb.data(), w * 3, w, h);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set first; they also reset the quality, so
  // that is set after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  // jpeg_mem_dest allocated this buffer with malloc and jpeg_destroy_compress leaves it to the
  // caller.
  std::free(out);
  return jpeg;
}

}  // namespace

Picture bars_picture(const std::string& format, int32_t w, int32_t h) {
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  draw_bars(bgra.data(), w, h);
  // Chroma sizes round up for odd pictures: 5 x 3 gives cw 3 and ch 2, so NV12 takes 15 + 12 = 27
  // bytes and a YUY2 row 12.
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Picture p;
  if (format == "bgra" || format == "bgrx") {
    p.stride = w * 4;
    p.bytes = bgra;
    if (format == "bgrx") {
      for (size_t i = 3; i < p.bytes.size(); i += 4) p.bytes[i] = 0;
    }
  } else if (format == "rgb") {
    p.stride = w * 3;
    p.bytes.resize(size_t(p.stride) * h);
    libyuv::ARGBToRAW(bgra.data(), w * 4, p.bytes.data(), p.stride, w, h);
  } else if (format == "yuy2" || format == "uyvy") {
    p.stride = cw * 4;
    p.bytes.resize(size_t(p.stride) * h);
    (format == "yuy2" ? libyuv::ARGBToYUY2 : libyuv::ARGBToUYVY)(bgra.data(), w * 4, p.bytes.data(), p.stride, w, h);
  } else if (format == "nv12") {
    p.stride = w;
    p.bytes.resize(size_t(w) * h + size_t(cw) * 2 * ch);
    uint8_t* uv = p.bytes.data() + size_t(w) * h;
    libyuv::ARGBToNV12(bgra.data(), w * 4, p.bytes.data(), w, uv, cw * 2, w, h);
  } else if (format == "i420") {
    p.stride = w;
    p.bytes.resize(size_t(w) * h + size_t(cw) * ch * 2);
    uint8_t* u = p.bytes.data() + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * ch;
    libyuv::ARGBToI420(bgra.data(), w * 4, p.bytes.data(), w, u, cw, v, cw, w, h);
  } else if (format == "mjpeg") {
    p.bytes = encode_jpeg(bgra, w, h);
  } else {
    p.stride = w;
    p.bytes.assign(size_t(w) * h, 128);
  }
  return p;
}

}  // namespace kavren::test
