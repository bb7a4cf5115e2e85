#include "pick_format.h"

#include <cmath>

using namespace kavren;

namespace {

// The fastest rate a format offers; 0 for a format without ranges.
double max_rate(const capture::Format& format) {
  double maximum = 0.0;
  for (const auto& range : format.video_supported_frame_rate_ranges()) {
    if (range.max_frame_rate > maximum) maximum = range.max_frame_rate;
  }
  return maximum;
}

}  // namespace

capture::Format* pick_format(const capture::Device* device, int32_t w, int32_t h, int32_t fps,
                             double* effective_rate) {
  const double target = static_cast<double>(w) * static_cast<double>(h);
  capture::Format* best = nullptr;
  double best_score = 1e18;
  double best_max = 0.0;
  for (const auto& format : device->formats()) {
    const media::Dimensions d = format->format_description()->dimensions();
    const double maximum = max_rate(*format);
    const double pixels = static_cast<double>(d.width) * static_cast<double>(d.height);
    double score = std::fabs(pixels - target) / target;
    if (maximum + 0.5 < fps) score += 10;  // cannot reach the wished rate
    if (d.width == w && d.height == h) score -= 0.5;
    if (score < best_score) {  // strictly: ties keep the earlier format, NaN never wins
      best = format.get();
      best_max = maximum;
      best_score = score;
    }
  }
  if (effective_rate != nullptr) *effective_rate = best_max < fps ? best_max : static_cast<double>(fps);
  return best;
}
