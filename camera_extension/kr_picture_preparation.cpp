// One picture of exactly the output size per tick: the received picture itself when its size
// matches, a letterboxed copy in a pool buffer otherwise (the source stream's pool: the letterbox
// is drawn straight into the buffer the frame leaves in), or the placeholder. Device queue only.
#include <algorithm>
#include <cstring>

#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kr_device_source.h"

namespace kc = kavren::core;
namespace km = kavren::media;

namespace {
// Opaque dark blue-grey (red 20, green 26, blue 34), bytes in memory blue, green, red, alpha.
constexpr uint8_t kPlaceholderPixel[4] = {0x22, 0x1A, 0x14, 0xFF};
}  // namespace

kc::Ref<km::PixelBufferPool> kr_make_pool(int32_t width, int32_t height, kavren::cmio::Stream* sent_on) {
  auto attributes = kc::Dictionary::make();
  attributes->set(km::kPixelBufferPixelFormatTypeKey, kc::Number::make(km::kPixelFormatBGRA).get());
  attributes->set(km::kPixelBufferWidthKey, kc::Number::make(width).get());
  attributes->set(km::kPixelBufferHeightKey, kc::Number::make(height).get());
  attributes->set(km::kPixelBufferIOSurfacePropertiesKey, kc::Dictionary::make().get());
  if (sent_on != nullptr) return sent_on->make_pixel_buffer_pool(attributes.get());
  return km::PixelBufferPool::make(nullptr, attributes.get());
}

kc::Ref<km::PixelBuffer> KRDeviceSource::fitBuffer(km::PixelBuffer* picture, int32_t w, int32_t h) {
  if (picture == nullptr) return nullptr;
  if (picture->width() == w && picture->height() == h) return kc::Ref<km::PixelBuffer>::retain(picture);
  // A failed pool keeps its size recorded and is tried again on the next call.
  if (!_pool || _poolW != w || _poolH != h) {
    _pool = kr_make_pool(w, h, source_ ? source_->stream() : nullptr);
    _poolW = w;
    _poolH = h;
  }
  if (!_xfer) {
    _xfer = km::TransferSession::make();
    if (_xfer) _xfer->set_property(km::kTransferPropertyScalingMode, kc::String::constant(km::kScalingModeLetterbox));
  }
  if (!_pool || !_xfer) return nullptr;
  kc::Ref<km::PixelBuffer> out;
  if (_pool->create_buffer(&out) != km::kStatusOk || !out) return nullptr;
  if (_xfer->transfer(picture, out.get()) != km::kStatusOk) return nullptr;
  return out;
}

// Drawn once per size; later requests of the same size get the same buffer.
km::PixelBuffer* KRDeviceSource::placeholderW(int32_t w, int32_t h) {
  if (_placeholder && _phW == w && _phH == h) return _placeholder.get();
  _placeholder = nullptr;
  if (auto pool = kr_make_pool(w, h)) {
    kc::Ref<km::PixelBuffer> buffer;
    if (pool->create_buffer(&buffer) == km::kStatusOk) _placeholder = std::move(buffer);
  }  // the buffer outlives its pool
  if (!_placeholder) return nullptr;
  _phW = w;
  _phH = h;

  if (_placeholder->lock(km::kLockReadWrite) != km::kStatusOk) return _placeholder.get();
  uint32_t word;
  std::memcpy(&word, kPlaceholderPixel, sizeof word);
  uint8_t* row = _placeholder->base_address();
  for (int32_t y = 0; y < h; ++y, row += _placeholder->bytes_per_row()) {
    // Only the w pixels: the padding after them is left as it is.
    for (int32_t x = 0; x < w; ++x) std::memcpy(row + size_t(x) * 4, &word, sizeof word);
  }
  _placeholder->unlock(km::kLockReadWrite);
  return _placeholder.get();
}
