// The six picture sizes the camera offers. A position in kSizes is the format index used
// throughout the extension; both streams advertise one 32-bit BGRA format per size.
#pragma once

#include <cstdint>

#include "kavren/core/collections.h"

struct KRSize {
  int32_t w;
  int32_t h;
};

inline constexpr int64_t kSizeCount = 6;
inline constexpr KRSize kSizes[kSizeCount] = {
    {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160},  // landscape
    {720, 1280}, {1080, 1920},                              // portrait
};

// Portrait when taller than wide; a square counts as landscape.
inline bool kr_is_portrait(int32_t w, int32_t h) { return h > w; }

// The format list both streams share (an array of cmio::StreamFormat), in kSizes order. A size
// whose format cannot be made is left out, so the list may be shorter than kSizes.
kavren::core::Ref<kavren::core::Array> kr_make_formats();
