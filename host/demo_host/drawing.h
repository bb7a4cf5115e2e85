// Drawing into BGRA pictures for the demo host: text in a small bitmap font, filled boxes, the
// animated test picture and the effect applied to captured camera frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavren::demo {

struct Picture {
  uint8_t* pixels;  // BGRA, top row first
  int width;
  int height;
  size_t bytes_per_row;
};

struct Colour {
  uint8_t b, g, r;
};

// Fills the rectangle (clipped to the picture).
void fill_box(const Picture& p, int x, int y, int w, int h, Colour c);

// Draws `text` with its top left corner at (x, y), each font dot `scale` pixels wide; letters are
// drawn in upper case, characters the font lacks as blanks. Returns the width drawn.
int draw_text(const Picture& p, int x, int y, int scale, std::string_view text, Colour c);

// The width `text` takes at `scale`.
int text_width(std::string_view text, int scale);

// The animated picture of frame `frame`: colour bands sliding with the frame number, a box that
// travels across, and the frame number and publish time (seconds since 1970, shown as the UTC
// time of day) written in large digits.
void draw_test_picture(const Picture& p, uint64_t frame, double publish_seconds);

// The effect of the processed camera: the camera picture posterised and tinted, inside a frame
// with a label, so that a viewer tells it from the raw camera at a glance.
void apply_camera_effect(const Picture& p, uint64_t frame);

}  // namespace kavren::demo
