// The source clock: while the source stream runs, one frame per frame duration on the device
// queue, carrying only its host time.
#include "kavren/cmio/stream_format.h"
#include "kavren/core/clock.h"
#include "kr_device_source.h"
#include "kr_log.h"

namespace kc = kavren::core;
namespace km = kavren::media;
namespace cmio = kavren::cmio;
namespace dispatch = kavren::dispatch;

namespace {
constexpr double kDefaultInterval = 1.0 / 30;
constexpr uint64_t kLeewayDivisor = 20;  // 5 % of the interval
}  // namespace

void KRDeviceSource::startSource() { onQueue(&KRDeviceSource::startSourceNow); }
void KRDeviceSource::stopSource() { onQueue(&KRDeviceSource::stopSourceNow); }

// Replaces any running timer, so there is never more than one, with one at the current duration.
void KRDeviceSource::startSourceNow() {
  if (_timer) {
    _timer->cancel();
    _timer = nullptr;
  }
  sourceRunning_.store(true);
  const double d = km::seconds(source_->frameDuration());
  // Durations of 1 s or more (allowed as a property) still tick at 30 frames per second.
  const double interval = (d > 0.001 && d < 1.0) ? d : kDefaultInterval;
  const auto n = static_cast<uint64_t>(interval * 1e9);
  _timer = dispatch::Timer::make(q_.get());
  _timer->set_schedule(kc::host_time_ns(), n, n / kLeewayDivisor);
  _timer->set_handler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  _timer->resume();
  g_log.log_default("source stream started (%.1f fps)", 1.0 / interval);
}

void KRDeviceSource::stopSourceNow() {
  sourceRunning_.store(false);
  if (_timer) {
    _timer->cancel();
    _timer = nullptr;
  }
  g_log.log_default("source stream stopped");
}

void KRDeviceSource::tick() {
  if (!sourceRunning_.load()) return;  // a tick queued before the stop sends nothing
  const kc::Array* formats = source_->fmts();
  int64_t i = source_->effectiveIndex();
  if (i < 0 || i >= static_cast<int64_t>(formats->size())) i = 0;
  // With no format at all there is no size to send.
  const auto* format = kc::cast<cmio::StreamFormat>(formats->at(static_cast<size_t>(i)));
  if (format == nullptr) return;
  const km::Dimensions size = format->format_description()->dimensions();

  kc::Ref<km::PixelBuffer> out;
  if (kc::Ref<km::PixelBuffer> picture = copyLatestFresh()) out = fitBuffer(picture.get(), size.width, size.height);
  if (!out) {
    km::PixelBuffer* placeholder = placeholderW(size.width, size.height);
    if (placeholder == nullptr) return;
    out = kc::Ref<km::PixelBuffer>::retain(placeholder);
  }

  auto description = km::FormatDescription::make_for_image(out.get());
  if (!description) return;
  const uint64_t now_ns = kc::host_time_ns();
  const km::SampleTiming timing{source_->frameDuration(),
                                {static_cast<int64_t>(now_ns), 1'000'000'000, km::kTimeFlagValid, 0},
                                km::kTimeInvalid};
  if (auto sample = km::SampleBuffer::make_ready(out.get(), description.get(), timing)) {
    source_->stream()->send_sample_buffer(sample.get(), cmio::kDiscontinuityNone, now_ns);
  }
}
