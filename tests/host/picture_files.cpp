/*
 * Paints, converts, stores and compares test pictures whose working form is tightly packed BGRA. A
 * BlockPicture supplies the expected pixels; raw_frame turns them into the bytes of a raw video
 * frame, while write_png and write_jpeg put them in files. Pixels that read_png decodes go back to
 * BlockPicture::difference, which reduces the comparison to one number for a tolerance check. The
 * functions share no state, and each takes the width and height separately, so the buffer passed
 * in must hold w * h * 4 bytes.
 */
#include "picture_files.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libyuv.h>

namespace kavren::test {

BlockPicture::BlockPicture(int w, int h, int salt) : width(w), height(h), pixels(size_t(w) * h * 4) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Every pixel of a 16x16 block gets the same number, and the modulo keeps channels within 40
      // to 209 for a salt that is not negative. With salt 0, the block at x = 16, y = 0 has number
      // 31, so its first byte is 40 + 713 % 170 = 73.
      const int block = (x / 16) * 31 + (y / 16) * 57 + salt * 101;
      uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(40 + block * 23 % 170);
      p[1] = uint8_t(40 + block * 41 % 170);
      p[2] = uint8_t(40 + block * 67 % 170);
      p[3] = 255;
    }
  }
}

int BlockPicture::difference(const std::vector<uint8_t>& other, int w, int h) const {
  // Two bytes differ by at most 255, so 256 fails even the loosest tolerance.
  if (w != width || h != height || other.size() != pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(int(other[i]) - int(pixels[i])));
  return worst;
}

std::string raw_frame(const std::string& format, const std::vector<uint8_t>& bgra, int w, int h) {
  // Rounded up so that an odd last column or row still has chroma: a width of 5 gives 3 samples.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t luma = size_t(w) * h, chroma = size_t(cw) * ch;
  std::string out;
  // Sizes the result before handing out its storage; a later resize could move the buffer, so each
  // branch calls this once.
  auto o = [&](size_t bytes) {
    out.resize(bytes);
    return reinterpret_cast<uint8_t*>(out.data());
  };
  const uint8_t* src = bgra.data();
  if (format == "bgra") {
    out.assign(reinterpret_cast<const char*>(src), bgra.size());
  } else if (format == "rgba") {
    // libyuv names channels from the high byte of a little-endian word: its ARGB is B, G, R, A in
    // memory and its ABGR is R, G, B, A.
    libyuv::ARGBToABGR(src, w * 4, o(luma * 4), w * 4, w, h);
  } else if (format == "rgb24") {
    libyuv::ARGBToRAW(src, w * 4, o(luma * 3), w * 3, w, h);
  } else if (format == "yuv420p") {
    uint8_t* y = o(luma + 2 * chroma);
    libyuv::ARGBToI420(src, w * 4, y, w, y + luma, cw, y + luma + chroma, cw, w, h);
  } else if (format == "nv12") {
    uint8_t* y = o(luma + 2 * chroma);
    libyuv::ARGBToNV12(src, w * 4, y, w, y + luma, cw * 2, w, h);
  } else if (format == "yuyv422") {
    // Two pixels share four bytes, so a row of width 5 takes 3 * 4 = 12 bytes.
    libyuv::ARGBToYUY2(src, w * 4, o(size_t(cw) * 4 * h), cw * 4, w, h);
  }
  // Still empty when the format matched no branch.
  return out;
}

bool write_png(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_BGRA;
  return png_image_write_to_file(&image, path.c_str(), 0, bgra.data(), w * 4, nullptr) != 0;
}

bool read_png(const std::string& path, std::vector<uint8_t>& bgra, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  // Set after the header is read, which fills in the file's own format; the finishing call then
  // converts to this one.
  image.format = PNG_FORMAT_BGRA;
  w = int(image.width);
  h = int(image.height);
  bgra.resize(size_t(w) * h * 4);
  return png_image_finish_read(&image, nullptr, bgra.data(), w * 4, nullptr) != 0;
}

namespace {

// "Exif\0\0", a little-endian TIFF header and one IFD holding the orientation.
std::string exif_segment(int orientation) {
  const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,          // header, IFD at 8
                                1, 0,                                  // one entry
                                0x12, 0x01, 3, 0, 1, 0, 0, 0,          // orientation, SHORT, 1
                                uint8_t(orientation), 0, 0, 0,         // its value
                                0, 0, 0, 0};                           // no next IFD
  // The explicit length keeps the two zero bytes, at which a plain C string would end.
  return std::string("Exif\0\0", 6) + std::string(reinterpret_cast<const char*>(tiff), sizeof tiff);
}

}  // namespace

bool write_jpeg(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h, int orientation) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  libyuv::ARGBToRAW(bgra.data(), w * 4, rgb.data(), w * 3, w, h);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, so that comes first; the quality and
  // sampling below would be overwritten if set earlier.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;  // 4:4:4: no chroma blur between blocks
  jpeg_start_compress(&c, TRUE);
  if (orientation != 0) {
    const std::string exif = exif_segment(orientation);
    // Markers belong between starting the compressor and the first scanline.
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), unsigned(exif.size()));
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Closing flushes buffered bytes, so a write that fails this late is still reported.
  return std::fclose(out) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavren::test
