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
  if (w != width || h != height || other.size() != pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(int(other[i]) - int(pixels[i])));
  return worst;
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
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;  // 4:4:4: no chroma blur between blocks
  jpeg_start_compress(&c, TRUE);
  if (orientation != 0) {
    const std::string exif = exif_segment(orientation);
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), unsigned(exif.size()));
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(out) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavren::test
