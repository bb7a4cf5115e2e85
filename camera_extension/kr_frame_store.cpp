// The frame store: the latest picture received on the sink stream, when it arrived and the size
// of the last picture, and the format index that size makes the source stream follow.
#include <cmath>
#include <mutex>

#include "kavren/cmio/properties.h"
#include "kavren/core/clock.h"
#include "kavren/core/number.h"
#include "kr_device_source.h"
#include "kr_log.h"
#include "kr_sizes.h"

namespace kc = kavren::core;
namespace km = kavren::media;
namespace cmio = kavren::cmio;

namespace {
// A picture older than this gives way to the placeholder. Its age is measured on the monotonic host
// clock: a wall clock stepped back would keep a stale picture fresh, one stepped forward would
// drop a fresh one.
constexpr uint64_t kFreshNs = 2'000'000'000;
}

// The lock is held only for the field accesses: the old picture is released, the effective index
// read and the line logged outside it.
void KRDeviceSource::storeLatest(km::PixelBuffer* buffer) {
  kc::Ref<km::PixelBuffer> incoming = kc::Ref<km::PixelBuffer>::retain(buffer);
  const int32_t w = buffer != nullptr ? buffer->width() : 0;
  const int32_t h = buffer != nullptr ? buffer->height() : 0;
  const int64_t before = source_->effectiveIndex();
  const uint64_t now = kc::host_time_ns();
  kc::Ref<km::PixelBuffer> old;
  {
    std::lock_guard<kc::UnfairLock> lock(_lock);
    old = std::move(_latest);
    _latest = std::move(incoming);
    _latestAt = now;
    if (w >= 1 && h >= 1) {
      _picW = w;
      _picH = h;
    }
  }
  old = nullptr;

  const int64_t after = source_->effectiveIndex();
  if (after == before) return;
  g_log.log_default("picture is now %dx%d -> format %ld%{public}s", w, h, static_cast<long>(after),
                    source_->userSet() ? " (orientation overrides the app's pick)" : "");
  auto states = kc::Dictionary::make();
  states->set(cmio::kPropertyStreamActiveFormatIndex, cmio::PropertyState::make(kc::Number::make(after).get()).get());
  source_->stream()->notify_properties_changed(states.get());
}

// The size that matches the picture exactly, else the one of its orientation closest in area
// (ties to the lower index); 1 (1920 x 1080) before any picture.
int64_t KRDeviceSource::followIndex() const {
  int32_t w, h;
  {
    std::lock_guard<kc::UnfairLock> lock(_lock);
    w = _picW;
    h = _picH;
  }
  if (w < 1 || h < 1) return 1;
  const int64_t first = kr_is_portrait(w, h) ? 4 : 0;
  const int64_t last = kr_is_portrait(w, h) ? 5 : 3;
  for (int64_t i = first; i <= last; ++i) {
    if (kSizes[i].w == w && kSizes[i].h == h) return i;
  }
  int64_t best = 1;
  double best_distance = 1e18;
  const double area = static_cast<double>(w) * h;
  for (int64_t i = first; i <= last; ++i) {
    const double distance = std::fabs(static_cast<double>(kSizes[i].w) * kSizes[i].h - area);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

bool KRDeviceSource::hasPicture() const {
  std::lock_guard<kc::UnfairLock> lock(_lock);
  return _picW > 0 && _picH > 0;
}

kc::Ref<km::PixelBuffer> KRDeviceSource::copyLatestFresh() const {
  const uint64_t now = kc::host_time_ns();
  std::lock_guard<kc::UnfairLock> lock(_lock);
  if (!_latest || now >= _latestAt + kFreshNs) return nullptr;  // a store since `now` is fresh
  return _latest;
}
