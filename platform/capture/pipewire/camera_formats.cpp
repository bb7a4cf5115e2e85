/*
 * Turns a camera's EnumFormat parameters into offers, each of one picture format and size with its
 * rates, and picks the best offer per size. offers_from_param() collects the format, size and rate
 * properties first and then crosses every convertible kind with every usable size, giving all of
 * them the same rates. merge_offers() reduces such offers to one per size, and fraction_for()
 * turns a requested rate back into a fraction to ask the camera for. Values only points into the
 * parameter, so it must not outlive it.
 */
#include "camera_formats.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kavren::capture::pipewire {
namespace {

// Rates closer than this count as equal: 30 and 30.0005 match, 30 and 29.97 do not.
constexpr double kRateSlack = 1e-3;

// The sizes a camera that accepts a range of sizes is offered at.
constexpr spa_rectangle kCommonSizes[] = {
    {320, 240},  {640, 360},   {640, 480},   {800, 600},   {960, 540},   {1024, 768},
    {1280, 720}, {1280, 960},  {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160},
};

double rate_of(const spa_fraction& f) { return f.denom == 0 ? 0.0 : double(f.num) / double(f.denom); }

// The values of a property that may be a choice: a plain value, a list (its default first, then
// the alternatives) or a range (default, minimum, maximum and, for a step, the step).
struct Values {
  uint32_t choice = SPA_CHOICE_None;
  uint32_t count = 0;
  const void* data = nullptr;
  uint32_t type = SPA_TYPE_None;
};

// A plain value comes back with count 1 and no choice, so readers treat both alike. They must
// check the type before casting data.
Values values_of(const spa_pod_prop* prop) {
  Values v;
  const spa_pod* pod = spa_pod_get_values(&prop->value, &v.count, &v.choice);
  v.type = pod->type;
  v.data = SPA_POD_BODY_CONST(pod);
  return v;
}

template <typename T>
std::vector<T> listed(const Values& v) {
  const T* items = static_cast<const T*>(v.data);
  if (v.count == 0) return {};
  // The default at index 0 is repeated among the alternatives, so 30, 30, 15 lists as 30 and 15. A
  // default standing alone is kept.
  if (v.choice == SPA_CHOICE_Enum && v.count > 1) return {items + 1, items + v.count};
  return {items[0]};
}

std::vector<spa_rectangle> sizes_of(const Values& v) {
  if (v.type != SPA_TYPE_Rectangle || v.count == 0) return {};
  const auto* r = static_cast<const spa_rectangle*>(v.data);
  if ((v.choice == SPA_CHOICE_Range && v.count >= 3) || (v.choice == SPA_CHOICE_Step && v.count >= 4)) {
    const spa_rectangle lo = r[1], hi = r[2];
    const spa_rectangle step = v.choice == SPA_CHOICE_Step ? r[3] : spa_rectangle{1, 1};
    std::vector<spa_rectangle> fit;
    for (const spa_rectangle& s : kCommonSizes) {
      // From 640x480 to 1280x720 this leaves 640x480, 800x600, 960x540 and 1280x720. A step of
      // 16x16 then drops 800x600 and 960x540, whose heights lie 120 and 60 above the minimum.
      if (s.width < lo.width || s.width > hi.width || s.height < lo.height || s.height > hi.height) continue;
      if (step.width > 1 && (s.width - lo.width) % step.width != 0) continue;
      if (step.height > 1 && (s.height - lo.height) % step.height != 0) continue;
      fit.push_back(s);
    }
    return fit;
  }
  return listed<spa_rectangle>(v);
}

void add_rates(const Values& v, FormatOffer& offer) {
  if (v.type != SPA_TYPE_Fraction || v.count == 0) return;
  const auto* f = static_cast<const spa_fraction*>(v.data);
  if ((v.choice == SPA_CHOICE_Range || v.choice == SPA_CHOICE_Step) && v.count >= 3) {
    // A range adds nothing to exact_rates, so fraction_for() has to compute the fraction itself.
    offer.ranges.push_back({rate_of(f[1]), rate_of(f[2])});
    return;
  }
  for (const spa_fraction& rate : listed<spa_fraction>(v)) {
    offer.ranges.push_back({rate_of(rate), rate_of(rate)});
    // Kept because the rate as a double loses the fraction: asked for 29.97, fraction_for() can
    // return the camera's 30000/1001.
    offer.exact_rates.push_back(rate);
  }
}

}  // namespace

std::optional<PixelKind> kind_of_raw(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRA: return PixelKind::kBGRA;
    case SPA_VIDEO_FORMAT_BGRx: return PixelKind::kBGRx;
    case SPA_VIDEO_FORMAT_RGB: return PixelKind::kRGB;
    case SPA_VIDEO_FORMAT_YUY2: return PixelKind::kYUY2;
    case SPA_VIDEO_FORMAT_UYVY: return PixelKind::kUYVY;
    case SPA_VIDEO_FORMAT_NV12: return PixelKind::kNV12;
    case SPA_VIDEO_FORMAT_I420: return PixelKind::kI420;
    default: return std::nullopt;
  }
}

spa_video_format raw_format_of(PixelKind kind) {
  switch (kind) {
    case PixelKind::kBGRA: return SPA_VIDEO_FORMAT_BGRA;
    case PixelKind::kBGRx: return SPA_VIDEO_FORMAT_BGRx;
    case PixelKind::kRGB: return SPA_VIDEO_FORMAT_RGB;
    case PixelKind::kYUY2: return SPA_VIDEO_FORMAT_YUY2;
    case PixelKind::kUYVY: return SPA_VIDEO_FORMAT_UYVY;
    case PixelKind::kNV12: return SPA_VIDEO_FORMAT_NV12;
    case PixelKind::kI420: return SPA_VIDEO_FORMAT_I420;
    case PixelKind::kMJPEG: break;
  }
  return SPA_VIDEO_FORMAT_ENCODED;
}

double FormatOffer::max_rate() const {
  double maximum = 0.0;
  for (const auto& r : ranges) maximum = std::max(maximum, r.max_frame_rate);
  return maximum;
}

spa_fraction FormatOffer::fraction_for(double rate) const {
  for (const spa_fraction& f : exact_rates) {
    if (std::fabs(rate_of(f) - rate) <= kRateSlack) return f;
  }
  // No fixed rate matched: 29.97 becomes 29970 thousandths, and the common divisor 10 reduces it
  // to 2997/100.
  const auto thousandths = static_cast<uint32_t>(std::lround(rate * 1000));
  const uint32_t common = std::gcd(thousandths, 1000u);
  return spa_fraction{thousandths / common, 1000 / common};
}

std::vector<FormatOffer> offers_from_param(const spa_pod* param) {
  uint32_t media_type = 0, media_subtype = 0;
  if (param == nullptr || spa_format_parse(param, &media_type, &media_subtype) < 0 ||
      media_type != SPA_MEDIA_TYPE_video) {
    return {};
  }
  std::vector<PixelKind> kinds;
  Values sizes, rates;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  // Properties may come in any order, so nothing is combined until all are read.
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_FORMAT_VIDEO_format && media_subtype == SPA_MEDIA_SUBTYPE_raw) {
      const Values v = values_of(prop);
      if (v.type != SPA_TYPE_Id) continue;
      for (uint32_t id : listed<uint32_t>(v)) {
        const auto kind = kind_of_raw(static_cast<spa_video_format>(id));
        if (kind && std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) kinds.push_back(*kind);
      }
    } else if (prop->key == SPA_FORMAT_VIDEO_size) {
      sizes = values_of(prop);
    } else if (prop->key == SPA_FORMAT_VIDEO_framerate) {
      rates = values_of(prop);
    }
  }
  // MJPEG has no raw format to read. Any other encoded subtype leaves kinds empty, and so yields
  // no offers.
  if (media_subtype == SPA_MEDIA_SUBTYPE_mjpg) kinds = {PixelKind::kMJPEG};
  std::vector<FormatOffer> offers;
  for (PixelKind kind : kinds) {
    for (const spa_rectangle& size : sizes_of(sizes)) {
      if (size.width < 1 || size.height < 1 || size.width > INT32_MAX || size.height > INT32_MAX) continue;
      FormatOffer offer{kind, int32_t(size.width), int32_t(size.height), {}, {}};
      add_rates(rates, offer);
      offers.push_back(std::move(offer));
    }
  }
  return offers;
}

std::vector<FormatOffer> merge_offers(const std::vector<FormatOffer>& offers) {
  std::vector<FormatOffer> merged;
  for (const FormatOffer& offer : offers) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const FormatOffer& m) {
      return m.width == offer.width && m.height == offer.height;
    });
    if (same == merged.end()) {
      merged.push_back(offer);
      continue;
    }
    const double faster = offer.max_rate() - same->max_rate();
    // A 30 fps MJPEG offer replaces a 10 fps YUY2 one of the same size; at equal rates the lower
    // kind, here YUY2, wins. Assigning in place keeps the size's position in the list.
    if (faster > kRateSlack || (faster >= -kRateSlack && offer.kind < same->kind)) *same = offer;
  }
  return merged;
}

}  // namespace kavren::capture::pipewire
