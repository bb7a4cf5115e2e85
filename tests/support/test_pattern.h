// The picture the test cameras show: seven vertical bars in the colours of PipeWire's video test
// source (75% grey, yellow, cyan, green, magenta, red, blue) over the top two thirds, so that a
// test can check a captured frame whichever camera sent it.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kavren::test {

struct Rgb {
  uint8_t r, g, b;
};

inline constexpr Rgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

// The bar under column x of a picture w pixels wide.
inline int bar_at(int x, int w) {
  int j = 0;
  while (j < 6 && x >= (j + 1) * w / 7) ++j;
  return j;
}

// Whether a BGRA picture shows the bars within `tolerance` per channel at the middle of each bar,
// on three rows of the top two thirds (away from the edges that conversions blur).
inline bool shows_bars(const uint8_t* bgra, int w, int h, size_t stride, int tolerance) {
  for (int row : {h / 6, h / 3, h / 2}) {
    for (int j = 0; j < 7; ++j) {
      const int x = (2 * j + 1) * w / 14;
      const uint8_t* p = bgra + size_t(row) * stride + size_t(x) * 4;
      const Rgb& c = kBars[j];
      if (std::abs(p[0] - c.b) > tolerance || std::abs(p[1] - c.g) > tolerance ||
          std::abs(p[2] - c.r) > tolerance || p[3] != 255) {
        return false;
      }
    }
  }
  return true;
}

// The picture as BGRA rows of w * 4 bytes; the bottom third is black.
inline void draw_bars(uint8_t* bgra, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bgra + (size_t(y) * w + x) * 4;
      const Rgb c = y < 2 * h / 3 ? kBars[bar_at(x, w)] : Rgb{0, 0, 0};
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
}

}  // namespace kavren::test
