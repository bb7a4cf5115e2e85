// BGRA copies with libyuv.
#include "kavren/pipewire/bgra_copy.h"

#include <libyuv/planar_functions.h>

namespace kavren::pipewire {

// libyuv names ARGB by the little-endian word, which is B, G, R, A in memory, so the bytes pass
// unchanged. Strides and sizes have to fit an int.
void copy_bgra(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride, uint32_t width,
               uint32_t height) {
  libyuv::ARGBCopy(src, int(src_stride), dst, int(dst_stride), int(width), int(height));
}

bool write_bgra(spa_data& block, const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height) {
  // Four bytes a pixel, no padding: 1920x1080 gives a row of 7680 and a size of 8294400.
  const size_t row = size_t(width) * 4;
  const size_t size = row * height;
  if (block.data == nullptr || block.chunk == nullptr || block.maxsize < size) return false;
  copy_bgra(pixels, stride, static_cast<uint8_t*>(block.data), row, width, height);
  block.chunk->offset = 0;
  block.chunk->size = uint32_t(size);
  block.chunk->stride = int32_t(row);
  block.chunk->flags = 0;
  return true;
}

}  // namespace kavren::pipewire
