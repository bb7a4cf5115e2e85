/*
 * Paints into a caller's 32-bit picture: either a moving test scene, or an effect laid over what
 * the picture already holds. Both work pixel by pixel first and then add shapes and labels, which
 * come down to fill_box, the one place where coordinates are clipped to the picture. Text comes
 * from a built-in 5 by 7 dot font. Nothing is kept between calls, so motion depends only on the
 * frame number passed in.
 */
#include "drawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace kavren::demo {

namespace {

constexpr int kGlyphW = 5, kGlyphH = 7, kAdvance = 6;

struct Glyph {
  char ch;
  std::array<uint8_t, kGlyphH> rows;  // bit 4 is the leftmost dot
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}}, {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
};

// Lower case is drawn with the capital glyphs, except x, which has its own shape for sizes such as
// 1280x720. Characters without a glyph, the space among them, give null.
const Glyph* find_glyph(char ch) {
  if (ch >= 'a' && ch <= 'z' && ch != 'x') ch = static_cast<char>(ch - 'a' + 'A');
  for (const auto& g : kFont)
    if (g.ch == ch) return &g;
  return nullptr;
}

// No range check: x and y must lie inside the picture. Rows are bytes_per_row apart, which may be
// more than width * 4.
uint8_t* at(const Picture& p, int x, int y) {
  return p.pixels + static_cast<size_t>(y) * p.bytes_per_row + static_cast<size_t>(x) * 4;
}

void put(uint8_t* px, Colour c) {
  px[0] = c.b;
  px[1] = c.g;
  px[2] = c.r;
  px[3] = 255;
}

// A hue wheel position (0..1) as a saturated colour.
Colour hue(double h) {
  // Keeps the fraction, so positions wrap: 1.25 becomes 0.25, x is 1.5 and sector 1 gives blue 0,
  // green 255, red 128.
  h -= std::floor(h);
  const double x = h * 6.0;
  const int sector = static_cast<int>(x) % 6;
  const auto up = static_cast<uint8_t>(255.0 * (x - std::floor(x)));
  const auto down = static_cast<uint8_t>(255 - up);
  switch (sector) {
    case 0: return {0, up, 255};
    case 1: return {0, 255, down};
    case 2: return {up, 255, 0};
    case 3: return {255, down, 0};
    case 4: return {255, 0, up};
    default: return {down, 0, 255};
  }
}

// Text on a dark plate, so it reads on any background.
void draw_label(const Picture& p, int x, int y, int scale, std::string_view text, Colour c) {
  const int pad = scale * 2;
  fill_box(p, x - pad, y - pad, text_width(text, scale) + 2 * pad, kGlyphH * scale + 2 * pad, {20, 20, 20});
  draw_text(p, x, y, scale, text, c);
}

}  // namespace

void fill_box(const Picture& p, int x, int y, int w, int h, Colour c) {
  // Clipped on all sides, so a box may hang over an edge: x -3 with w 10 paints columns 0 to 6. A
  // box wholly outside leaves the loops empty.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, p.width), y1 = std::min(y + h, p.height);
  for (int yy = y0; yy < y1; ++yy)
    for (int xx = x0; xx < x1; ++xx) put(at(p, xx, yy), c);
}

// The gap after the last character is not counted: six characters at scale 2 give (6 * 6 - 1) * 2
// = 70, whereas draw_text returns 72.
int text_width(std::string_view text, int scale) {
  return text.empty() ? 0 : (static_cast<int>(text.size()) * kAdvance - 1) * scale;
}

int draw_text(const Picture& p, int x, int y, int scale, std::string_view text, Colour c) {
  int pen = x;
  for (const char ch : text) {
    if (const Glyph* g = find_glyph(ch)) {
      // 0x10 >> col tests the dots from left to right, and each set dot becomes a square with
      // sides of scale pixels. The row value 0x04 sets only the middle dot, column 2.
      for (int row = 0; row < kGlyphH; ++row)
        for (int col = 0; col < kGlyphW; ++col)
          if (g->rows[row] & (0x10 >> col)) fill_box(p, pen + col * scale, y + row * scale, scale, scale, c);
    }
    // Moves on for unknown characters too; this is how a space gets its width.
    pen += kAdvance * scale;
  }
  return pen - x;
}

void draw_test_picture(const Picture& p, uint64_t frame, double publish_seconds) {
  // Diagonal colour bands that slide by a few pixels per frame.
  const double period = std::max(p.width, p.height) / 3.0;
  for (int y = 0; y < p.height; ++y) {
    uint8_t* row = at(p, 0, y);
    for (int x = 0; x < p.width; ++x) {
      const Colour c = hue((x + y + static_cast<double>(frame) * 6.0) / period);
      // Darkened so the labels stand out.
      put(row + static_cast<size_t>(x) * 4, {static_cast<uint8_t>(c.b / 2 + 30), static_cast<uint8_t>(c.g / 2 + 30),
                                             static_cast<uint8_t>(c.r / 2 + 30)});
    }
  }
  // A white box travelling along the bottom edge, one crossing every four seconds at 30 frames/s.
  const int box = std::max(8, std::min(p.width, p.height) / 8);
  const int travel = std::max(1, p.width - box);
  // A position in a there-and-back cycle of 2 * travel pixels, whose second half is mirrored. At
  // 1280x720 box is 90 and travel 1190, so frame 200 gives 1600, drawn at 2380 - 1600 = 780.
  const int bx = static_cast<int>((frame * 8) % (2 * static_cast<uint64_t>(travel)));
  fill_box(p, bx < travel ? bx : 2 * travel - bx, p.height - box - box / 2, box, box, {255, 255, 255});

  // The label positions are multiples of this, so the layout grows with the picture: 720 on the
  // short side gives 7.
  const int scale = std::max(2, std::min(p.width, p.height) / 100);
  char line[64];
  draw_label(p, 4 * scale, 4 * scale, scale * 2, "KAVREN", {255, 255, 255});
  std::snprintf(line, sizeof line, "FRAME %06llu", static_cast<unsigned long long>(frame));
  draw_label(p, 4 * scale, 24 * scale, scale, line, {120, 255, 255});
  // Milliseconds since midnight: 45296.5 s becomes 45296500, printed as 12:34:56.500.
  const auto day_ms = static_cast<long long>(std::fmod(publish_seconds, 86400.0) * 1000.0);
  std::snprintf(line, sizeof line, "%02lld:%02lld:%02lld.%03lld UTC", day_ms / 3600000, day_ms / 60000 % 60,
                day_ms / 1000 % 60, day_ms % 1000);
  draw_label(p, 4 * scale, 36 * scale, scale, line, {255, 255, 120});
  std::snprintf(line, sizeof line, "%dx%d", p.width, p.height);
  draw_label(p, 4 * scale, 48 * scale, scale, line, {200, 200, 200});
}

void apply_camera_effect(const Picture& p, uint64_t frame) {
  // Posterise to four levels per channel and tint towards magenta: unmistakably processed.
  for (int y = 0; y < p.height; ++y) {
    uint8_t* px = at(p, 0, y);
    for (int x = 0; x < p.width; ++x, px += 4) {
      // The weights add up to 256, so the shift by 8 keeps the result within 0 to 255.
      const int luma = (px[0] * 29 + px[1] * 150 + px[2] * 77) >> 8;
      // The two top bits give 0, 85, 170 or 255. Luma 130 becomes 170, written as blue 230, green
      // 127, red 210.
      const int level = (luma >> 6) * 85;
      px[0] = static_cast<uint8_t>(std::min(255, level + 60));
      px[1] = static_cast<uint8_t>(level * 3 / 4);
      px[2] = static_cast<uint8_t>(std::min(255, level + 40));
      px[3] = 255;
    }
  }
  // Drawn after the loop, so that the border and the label keep their own colours.
  const int border = std::max(4, std::min(p.width, p.height) / 40);
  const Colour edge = hue(static_cast<double>(frame) / 90.0);
  fill_box(p, 0, 0, p.width, border, edge);
  fill_box(p, 0, p.height - border, p.width, border, edge);
  fill_box(p, 0, 0, border, p.height, edge);
  fill_box(p, p.width - border, 0, border, p.height, edge);
  const int scale = std::max(2, std::min(p.width, p.height) / 120);
  draw_label(p, border + 4 * scale, border + 4 * scale, scale, "PROCESSED BY KAVREN DEMO HOST", {255, 255, 255});
}

}  // namespace kavren::demo
