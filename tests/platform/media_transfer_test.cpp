// Letterbox and normal scaling through the transfer session.
#include <gtest/gtest.h>

#include <cstring>

#include "kavren/core/string.h"
#include "kavren/media/pixel_transfer.h"

namespace kc = kavren::core;
namespace km = kavren::media;

// Opaque black as a BGRA word: alpha sits in the top byte, so comparing whole words against it
// also checks that the bars have alpha 255.
constexpr uint32_t kBlack = 0xFF000000;

// A buffer of one colour (a little-endian BGRA word); padding bytes get a different value so a
// transfer that reads past a row's pixels shows.
kc::Ref<km::PixelBuffer> uniform(int32_t w, int32_t h, uint32_t colour) {
  kc::Ref<km::PixelBuffer> b = km::PixelBuffer::make(w, h);
  b->lock(km::kLockReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->base_address() + y * b->bytes_per_row();
    // The fill covers the whole row, padding included, and has to come before the pixel loop,
    // which then overwrites just the first 4 * w bytes.
    std::memset(row, 0x5A, b->bytes_per_row());
    for (int32_t x = 0; x < w; ++x) std::memcpy(row + 4 * x, &colour, 4);
  }
  b->unlock(km::kLockReadWrite);
  return b;
}

// Reads one pixel with no bounds check, so x and y must lie inside the buffer. Rows are found
// through bytes_per_row(), since padding can make a row longer than 4 * width.
uint32_t pixel(const km::PixelBuffer* b, int32_t x, int32_t y) {
  b->lock(km::kLockReadOnly);
  uint32_t v;
  std::memcpy(&v, b->base_address() + y * b->bytes_per_row() + 4 * x, 4);
  b->unlock(km::kLockReadOnly);
  return v;
}

kc::Ref<km::TransferSession> letterbox_session() {
  kc::Ref<km::TransferSession> s = km::TransferSession::make();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. If
  // the property is refused, the failure is recorded and the session is still returned.
  EXPECT_EQ(s->set_property(km::kTransferPropertyScalingMode, kc::String::constant(km::kScalingModeLetterbox)),
            km::kStatusOk);
  return s;
}

// Counts pixels inside and outside the rectangle that differ from what they should be.
void expect_picture_in(const km::PixelBuffer* out, const km::Rect& r, uint32_t colour) {
  // Mismatches are counted and checked once at the end, so a bad transfer gives at most two
  // failures instead of one for each of up to two million pixels.
  int wrong_inside = 0, wrong_outside = 0;
  out->lock(km::kLockReadOnly);
  for (int32_t y = 0; y < out->height(); ++y) {
    const uint8_t* row = out->base_address() + y * out->bytes_per_row();
    for (int32_t x = 0; x < out->width(); ++x) {
      // The rectangle is half-open: with x 656 and width 608 the last column inside is 1263, and
      // column 1264 already has to be black.
      const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      uint32_t v;
      std::memcpy(&v, row + 4 * x, 4);
      if (inside && v != colour) ++wrong_inside;
      if (!inside && v != kBlack) ++wrong_outside;
    }
  }
  out->unlock(km::kLockReadOnly);
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_EQ(wrong_outside, 0);
}

TEST(Letterbox, RectangleKeepsAspectAndCentres) {
  // The limiting side fills the destination and the other is scaled and centred. For 1080x1920
  // into 1920x1080 the width is 1080 * 1080 / 1920 = 607.5, expected as 608, and x is (1920 - 608)
  // / 2 = 656. For 1920x1080 into 720x1280 the height is 405 and the odd rest of 875 gives y 437,
  // so the spare row goes to the bottom.
  const struct {
    int32_t sw, sh, dw, dh;
    km::Rect expected;
  } cases[] = {
      {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
      {1080, 1920, 1920, 1080, {656, 0, 608, 1080}},
      {1920, 1080, 720, 1280, {0, 437, 720, 405}},
      {3840, 2160, 1920, 1080, {0, 0, 1920, 1080}},
      {1, 10000, 1280, 720, {639, 0, 1, 720}},  // never thinner than one pixel
  };
  for (const auto& c : cases) {
    const km::Rect r = km::letterbox_rect(c.sw, c.sh, c.dw, c.dh);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

// A uniform picture keeps its exact colour and alpha 255 when scaled up and down; the bars are
// opaque black and the picture is centred.
TEST(Letterbox, UniformPictureStaysExactWithBlackBars) {
  // The three colour channels differ from each other, so swapped channels show up as well as
  // rounding errors.
  const uint32_t colour = 0xFF141A22;
  const struct {
    int32_t sw, sh, dw, dh;
  } cases[] = {{1280, 720, 1920, 1080}, {1080, 1920, 1920, 1080}, {1920, 1080, 1280, 720},
               {3840, 2160, 1920, 1080}, {1000, 999, 720, 1280}, {720, 1280, 1080, 1920}};
  // One session serves all the cases, so it also has to cope with source and destination sizes
  // that change between transfers.
  kc::Ref<km::TransferSession> session = letterbox_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    kc::Ref<km::PixelBuffer> in = uniform(c.sw, c.sh, colour);
    kc::Ref<km::PixelBuffer> out = uniform(c.dw, c.dh, 0x12345678);  // stale content to be replaced
    ASSERT_EQ(session->transfer(in.get(), out.get()), km::kStatusOk);
    // The expected place comes from letterbox_rect() itself. This test therefore checks that the
    // transfer agrees with that function, while the fixed numbers above check the function.
    expect_picture_in(out.get(), km::letterbox_rect(c.sw, c.sh, c.dw, c.dh), colour);
  }
}

TEST(Letterbox, PortraitPictureKeepsItsLeftAndRightHalves) {
  // Left half blue, right half red: after letterboxing the halves stay on their sides.
  kc::Ref<km::PixelBuffer> in = uniform(1080, 1920, 0xFF0000FF);
  in->lock(km::kLockReadWrite);
  for (int32_t y = 0; y < 1920; ++y) {
    for (int32_t x = 540; x < 1080; ++x) {
      const uint32_t red = 0xFFFF0000;
      std::memcpy(in->base_address() + y * in->bytes_per_row() + 4 * x, &red, 4);
    }
  }
  in->unlock(km::kLockReadWrite);
  kc::Ref<km::PixelBuffer> out = km::PixelBuffer::make(1920, 1080);
  ASSERT_EQ(letterbox_session()->transfer(in.get(), out.get()), km::kStatusOk);
  // The picture covers columns 656 to 1263, so 655 and 1264 are the bar pixels next to it. The two
  // colour samples lie four columns inside the edges and far from the seam at column 960.
  EXPECT_EQ(pixel(out.get(), 655, 540), kBlack);
  EXPECT_EQ(pixel(out.get(), 660, 540), 0xFF0000FFu);
  EXPECT_EQ(pixel(out.get(), 1259, 540), 0xFFFF0000u);
  EXPECT_EQ(pixel(out.get(), 1264, 540), kBlack);
}

TEST(TransferSession, NormalModeStretchesAndPropertiesAreChecked) {
  kc::Ref<km::TransferSession> s = km::TransferSession::make();
  // A new session starts in normal mode without any property being set.
  EXPECT_EQ(s->scaling_mode()->utf8(), km::kScalingModeNormal);
  kc::Ref<km::PixelBuffer> in = uniform(1080, 1920, 0xFF00FF00);
  kc::Ref<km::PixelBuffer> out = km::PixelBuffer::make(1920, 1080);
  ASSERT_EQ(s->transfer(in.get(), out.get()), km::kStatusOk);
  // The rectangle is the whole output, so no pixel counts as outside and a single black bar pixel
  // would fail as wrong inside.
  expect_picture_in(out.get(), {0, 0, 1920, 1080}, 0xFF00FF00);

  // An unknown property name and a bad value for a known one give different statuses. The value
  // here is a valid mode name, so the name alone causes the refusal.
  EXPECT_EQ(s->set_property("Dither", kc::String::constant("Letterbox")), km::kStatusPropertyNotSupported);
  EXPECT_EQ(s->set_property(km::kTransferPropertyScalingMode, kc::String::constant("Sideways")),
            km::kStatusInvalidArgument);
  EXPECT_EQ(s->set_property(km::kTransferPropertyScalingMode, nullptr), km::kStatusInvalidArgument);
  // The refused calls above must leave the earlier mode in place.
  EXPECT_EQ(s->scaling_mode()->utf8(), km::kScalingModeNormal);
  // Source and destination must be two different buffers, and neither a shared buffer nor a null
  // source may get as far as copying.
  EXPECT_EQ(s->transfer(in.get(), in.get()), km::kStatusInvalidArgument);
  EXPECT_EQ(s->transfer(nullptr, out.get()), km::kStatusInvalidArgument);
}
