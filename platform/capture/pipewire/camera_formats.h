// What a camera node offers, read from its EnumFormat parameters: the sizes of every picture format
// this back end can turn into BGRA, each with the frame rates the camera runs it at.
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kavren/capture/device.h"

namespace kavren::capture::pipewire {

// The picture formats a camera may send, cheapest to convert first.
enum class PixelKind { kBGRA, kBGRx, kRGB, kYUY2, kUYVY, kNV12, kI420, kMJPEG };

// The kind of a raw video format, or none for one this back end cannot convert.
std::optional<PixelKind> kind_of_raw(spa_video_format format);
spa_video_format raw_format_of(PixelKind kind);  // SPA_VIDEO_FORMAT_ENCODED for MJPEG

// One size of one picture format and the rates the camera offers for it.
struct FormatOffer {
  PixelKind kind;
  int32_t width;
  int32_t height;
  std::vector<FrameRateRange> ranges;    // a rate range, or one single-rate range per fixed rate
  std::vector<spa_fraction> exact_rates; // the fixed rates as the camera states them

  double max_rate() const;
  // The camera's own fraction for a rate (its fixed rate within a thousandth of a frame per
  // second), else the rate as thousandths: 29.97 gives 29970/1000.
  spa_fraction fraction_for(double rate) const;
};

// The offers of one EnumFormat parameter: a fixed size or a list of sizes as they are, a size
// range as the common camera sizes that fit in it. Empty for a format that cannot be converted.
std::vector<FormatOffer> offers_from_param(const spa_pod* param);

// One offer per size in the camera's order (where the size first appears): of the formats that
// offer a size, the one with the fastest rate, then the cheapest to convert.
std::vector<FormatOffer> merge_offers(const std::vector<FormatOffer>& offers);

}  // namespace kavren::capture::pipewire
