/*
 * Draws two sounds as waveform lanes into an RGB buffer in memory, then writes the buffer out
 * through libpng. Both lanes span the same number of samples, so a column shows the same moment in
 * each.
 */
#include "waveform_png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kavren::wave {

namespace {

// Two lanes with a gap above, between and below them: 2 * 220 + 3 * 20 = 500 rows.
constexpr int kWidth = 1200, kLaneHeight = 220, kGap = 20, kHeight = 2 * kLaneHeight + 3 * kGap;

struct Rgb {
  uint8_t r, g, b;
};

class Canvas {
 public:
  Canvas() : pixels_(static_cast<size_t>(kWidth) * kHeight * 3, 255) {}
  void set(int x, int y, Rgb c) {
    // Float samples may exceed 1, so bars can leave the picture: a sample of 2 in the top lane
    // reaches row 130 - 216 = -86.
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    uint8_t* p = &pixels_[(static_cast<size_t>(y) * kWidth + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  const uint8_t* row(int y) const { return &pixels_[static_cast<size_t>(y) * kWidth * 3]; }

 private:
  std::vector<uint8_t> pixels_;
};

// One lane: a centre line and, per column, a bar from the minimum to the maximum sample.
void draw_lane(Canvas& canvas, int top, const std::vector<float>& samples, size_t first, size_t count, Rgb colour) {
  const int mid = top + kLaneHeight / 2;
  for (int x = 0; x < kWidth; ++x) canvas.set(x, mid, {200, 200, 200});
  for (int x = 0; x < kWidth; ++x) {
    // Each column ends where the next begins, so no sample is skipped. With 600 samples every
    // other column is empty and shows only its centre pixel.
    const size_t from = first + count * x / kWidth, to = first + count * (x + 1) / kWidth;
    // Starting at 0 ties every bar to the centre line.
    float lo = 0, hi = 0;
    for (size_t i = from; i < to && i < samples.size(); ++i) {
      lo = std::min(lo, samples[i]);
      hi = std::max(hi, samples[i]);
    }
    // Rows grow downwards, so the maximum gives the upper end; full scale is 108 rows, two short
    // of the lane's edge.
    const int y0 = mid - static_cast<int>(hi * (kLaneHeight / 2 - 2)), y1 = mid - static_cast<int>(lo * (kLaneHeight / 2 - 2));
    for (int y = y0; y <= y1; ++y) canvas.set(x, y, colour);
  }
}

}  // namespace

bool save_waveforms_png(const std::string& path, const std::vector<float>& played, const std::vector<float>& recorded,
                        long delay, int /*rate*/) {
  Canvas canvas;
  draw_lane(canvas, kGap, played, 0, played.size(), {40, 90, 200});
  draw_lane(canvas, 2 * kGap + kLaneHeight, recorded, static_cast<size_t>(std::max(0L, delay)), played.size(), {220, 110, 20});

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back here. The canvas and the file are created before this
  // point, so the return still destroys them.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) png_write_row(png, const_cast<uint8_t*>(canvas.row(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace kavren::wave
