// Scaling transfers on pixman: one bilinear SRC composite into the picture's rectangle and solid
// fills for the bars, straight between the two buffers' memory (no intermediate copy).
#include "kavren/media/pixel_transfer.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>

namespace kavren::media {
namespace {

// A pixman view of a locked buffer; BGRA bytes in memory are pixman's a8r8g8b8 words.
pixman_image_t* view(const PixelBuffer* buffer, uint8_t* base) {
  // Given existing bits, pixman draws straight on them and does not free them, so the buffer must
  // stay alive and locked as long as the view. The stride is in bytes, which takes in the row
  // padding.
  return pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, buffer->width(), buffer->height(),
                                           reinterpret_cast<uint32_t*>(base),
                                           static_cast<int>(buffer->bytes_per_row()));
}

// Fills the parts of the destination outside the picture with opaque black.
void fill_bars(pixman_image_t* dst, int32_t dw, int32_t dh, const Rect& r) {
  const pixman_color_t black = {0, 0, 0, 0xffff};
  pixman_rectangle16_t bars[4];
  int n = 0;
  auto add = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
    // Empty bars are dropped. In normal mode the picture covers the whole destination, so none is
    // left and nothing is filled.
    if (w > 0 && h > 0) {
      bars[n++] = {static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                   static_cast<uint16_t>(h)};
    }
  };
  // Top and bottom span the full width, left and right only the picture's height, so no bars
  // overlap. For a picture at (0, 22) of 100x56 in 100x100, the top is rows 0 to 21, the bottom
  // rows 78 to 99, and the sides are empty.
  add(0, 0, dw, r.y);                                         // top
  add(0, r.y + r.height, dw, dh - r.y - r.height);            // bottom
  add(0, r.y, r.x, r.height);                                 // left
  add(r.x + r.width, r.y, dw - r.x - r.width, r.height);      // right
  if (n > 0) pixman_image_fill_rectangles(PIXMAN_OP_SRC, dst, &black, n, bars);
}

// Scales the whole source into rectangle r of the destination.
void scale_into(pixman_image_t* src, int32_t sw, int32_t sh, pixman_image_t* dst, const Rect& r) {
  // At equal size the composite is a plain pixel copy and needs no transform or filter.
  if (r.width != sw || r.height != sh) {
    pixman_transform_t t;
    // pixman's transform leads from destination to source coordinates, so the factor is source
    // over destination: shrinking 200 pixels to 100 takes 2.0, not 0.5.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(sw) / r.width),
                                pixman_double_to_fixed(static_cast<double>(sh) / r.height));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);  // edges blend with themselves, not with nothing
  }
  pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, r.x, r.y, r.width, r.height);
}

}  // namespace

// All four sizes must be at least 1. The smaller ratio wins, so both sides fit: 1920x1080 into
// 100x100 scales by 100/1920, giving 100x56 (56.25 rounded) at (0, 22). An odd leftover pixel goes
// to the right or bottom bar.
Rect letterbox_rect(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  const double scale = std::min(static_cast<double>(dw) / sw, static_cast<double>(dh) / sh);
  // The lower clamp keeps a very thin source visible, and keeps scale_into from dividing by zero:
  // 16384x1 into 100x100 would otherwise round to a height of 0.
  const int32_t w = std::clamp(static_cast<int32_t>(std::lround(sw * scale)), 1, dw);
  const int32_t h = std::clamp(static_cast<int32_t>(std::lround(sh * scale)), 1, dh);
  return {(dw - w) / 2, (dh - h) / 2, w, h};
}

core::Ref<TransferSession> TransferSession::make() {
  return core::Ref<TransferSession>::adopt(new TransferSession());
}

Status TransferSession::set_property(std::string_view key, const core::Object* value) {
  if (key != kTransferPropertyScalingMode) return kStatusPropertyNotSupported;
  const auto* mode = core::cast<core::String>(value);
  if (mode == nullptr) return kStatusInvalidArgument;
  // The mode changes only on a known value; a refused call leaves the earlier one in place.
  if (mode->utf8() == kScalingModeLetterbox) {
    letterbox_ = true;
  } else if (mode->utf8() == kScalingModeNormal) {
    letterbox_ = false;
  } else {
    return kStatusInvalidArgument;
  }
  return kStatusOk;
}

const core::String* TransferSession::scaling_mode() const {
  return core::String::constant(letterbox_ ? kScalingModeLetterbox : kScalingModeNormal);
}

Status TransferSession::transfer(const PixelBuffer* source, PixelBuffer* destination) const {
  // One buffer cannot be both ends, as the drawing would overwrite pixels still to be read.
  if (source == nullptr || destination == nullptr || source == destination) return kStatusInvalidArgument;
  if (source->pixel_format() != kPixelFormatBGRA || destination->pixel_format() != kPixelFormatBGRA) {
    return kStatusInvalidPixelFormat;
  }
  const int32_t sw = source->width(), sh = source->height();
  const int32_t dw = destination->width(), dh = destination->height();
  const Rect r = letterbox_ ? letterbox_rect(sw, sh, dw, dh) : Rect{0, 0, dw, dh};

  // base_address gives none without a lock, so both locks come before the views are made.
  source->lock(kLockReadOnly);
  destination->lock(kLockReadWrite);
  pixman_image_t* src = view(source, source->base_address());
  pixman_image_t* dst = view(destination, destination->base_address());
  // This stands if either view cannot be made; the destination is then left untouched.
  Status status = kStatusAllocationFailed;
  if (src != nullptr && dst != nullptr) {
    fill_bars(dst, dw, dh, r);
    scale_into(src, sw, sh, dst, r);
    status = kStatusOk;
  }
  // Either view may exist without the other, so each is dropped on its own, and before the unlocks
  // because it points into the locked pixels.
  if (src != nullptr) pixman_image_unref(src);
  if (dst != nullptr) pixman_image_unref(dst);
  destination->unlock(kLockReadWrite);
  source->unlock(kLockReadOnly);
  return status;
}

void TransferSession::describe(const core::Object* self, std::string* out) {
  *out = std::string("pixel transfer session, scaling mode ") +
         std::string(static_cast<const TransferSession*>(self)->scaling_mode()->utf8());
}

}  // namespace kavren::media
