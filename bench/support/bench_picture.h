// Pictures for benchmarks: a BGRA pixel buffer filled with a gradient, so that scaling has real
// work to do and no run of equal bytes flatters a copy.
#pragma once

#include <cstdint>

#include "kavren/media/pixel_buffer.h"

namespace kavren::bench {

inline core::Ref<media::PixelBuffer> gradient_picture(int32_t w, int32_t h) {
  core::Ref<media::PixelBuffer> b = media::PixelBuffer::make(w, h);
  b->lock(media::kLockReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->base_address() + y * b->bytes_per_row();
    for (int32_t x = 0; x < w * 4; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 3);
  }
  b->unlock(media::kLockReadWrite);
  return b;
}

}  // namespace kavren::bench
