// Copying 32-bit BGRA pictures into and out of PipeWire buffers (libyuv: one copy of the whole
// picture when both sides pack their rows, row by row otherwise).
#pragma once

#include <spa/buffer/buffer.h>

#include <cstddef>
#include <cstdint>

namespace kavren::pipewire {

// Copies a width x height picture from rows `src_stride` bytes apart to rows `dst_stride` apart.
void copy_bgra(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride, uint32_t width,
               uint32_t height);

// Writes a picture into a buffer's data block with its rows packed, and says so in the block's
// chunk; false, writing nothing, when the block has no memory mapped here or too little for it.
bool write_bgra(spa_data& block, const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height);

}  // namespace kavren::pipewire
