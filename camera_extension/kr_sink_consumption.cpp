// Sink consumption: while the sink stream runs with an authorised client, one request at a time
// for the client's next buffer; each picture goes to the frame store and each buffer is confirmed.
#include "kavren/core/clock.h"
#include "kr_device_source.h"
#include "kr_log.h"

namespace kc = kavren::core;
namespace km = kavren::media;
namespace cmio = kavren::cmio;

namespace {
constexpr uint64_t kRetryDelayNs = 4'000'000;  // after an empty or failed request, or the last queued buffer
}

void KRDeviceSource::startSink() { onQueue(&KRDeviceSource::startSinkNow); }

// The client is read now, on the client queue, where the next feeder may be authorised right after
// this stop and before its work runs on the device queue; that work then clears only the client
// this stop ended, never its successor.
void KRDeviceSource::stopSink() {
  q_->async([weak = weak_from_this(), stopped = sink_->sinkClient()] {
    if (auto self = weak.lock()) self->stopSinkNow(stopped.get());
  });
}

void KRDeviceSource::startSinkNow() {
  sinkRunning_.store(true);
  g_log.log_default("sink stream started");
  if (!_consuming) consumeLoop();  // otherwise the loop under way goes on
}

// The store drops its picture at once but keeps the picture size, so the source stream shows the
// placeholder in the format of the last picture.
void KRDeviceSource::stopSinkNow(const cmio::Client* stopped) {
  sinkRunning_.store(false);
  sink_->clearSinkClient(stopped);
  storeLatest(nullptr);
  g_log.log_default("sink stream stopped");
}

// Every pass reads the client afresh, so a newly authorised client takes over at the next request.
void KRDeviceSource::consumeLoop() {
  kc::Ref<cmio::Client> client = sink_->sinkClient();
  if (!sinkRunning_.load() || !client) {
    _consuming = false;
    return;
  }
  _consuming = true;
  sink_->stream()->consume_sample_buffer(
      client.get(), [weak = weak_from_this()](km::SampleBuffer* sample, uint64_t sequence, uint32_t /*discontinuity*/,
                                              bool has_more, cmio::Error* /*error*/) {
        if (auto self = weak.lock()) self->consumed(sample, sequence, has_more);
      });
}

// On the service's queue. Errors and discontinuities only lead to the next request 4 ms later.
void KRDeviceSource::consumed(km::SampleBuffer* sample, uint64_t sequence, bool has_more) {
  if (sample != nullptr) {
    if (km::PixelBuffer* image = sample->image_buffer()) storeLatest(image);
    sink_->stream()->notify_scheduled_output_changed({sequence, kc::host_time_ns()});
  }
  const uint64_t delay = (sample != nullptr && has_more) ? 0 : kRetryDelayNs;
  kavren::dispatch::after(delay, q_.get(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->consumeLoop();
  });
}
