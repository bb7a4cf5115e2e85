/*
 * Turns the size table into stream formats, each a BGRA description with a range of frame
 * durations.
 */
#include "kr_sizes.h"

#include "kavren/cmio/stream_format.h"
#include "kavren_ids.h"

namespace kc = kavren::core;
namespace km = kavren::media;

kc::Ref<kc::Array> kr_make_formats() {
  kc::Ref<kc::Array> list = kc::Array::make();
  for (const KRSize& size : kSizes) {
    auto description = km::FormatDescription::make_video(kavren::kPixelFormatBGRA, size.w, size.h);
    if (!description) continue;
    // 15 to 60 frames per second, any duration in between.
    auto format = kavren::cmio::StreamFormat::make(description.get(), km::make_time(1, 15), km::make_time(1, 60),
                                                   nullptr);
    // Appended in table order, because KRStreamSource applies the same index to this list and to
    // kSizes.
    list->append(format.get());
  }
  return list;
}
