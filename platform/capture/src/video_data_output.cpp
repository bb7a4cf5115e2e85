// The video data output: hands frames from a device's back end to the delegate on its queue,
// dropping a frame that arrives while the previous one is still being handled when asked to.
#include "kavren/capture/session.h"
#include "kavren/core/number.h"

namespace kavren::capture {

core::Ref<VideoDataOutput> VideoDataOutput::make() {
  return core::Ref<VideoDataOutput>::adopt(new VideoDataOutput());
}

Status VideoDataOutput::set_video_settings(const core::Dictionary* settings) {
  if (settings == nullptr) return media::kStatusInvalidArgument;
  const auto* format = settings->get_as<core::Number>(media::kPixelBufferPixelFormatTypeKey);
  if (format == nullptr || format->int64_value() != media::kPixelFormatBGRA) {
    return media::kStatusInvalidPixelFormat;
  }
  return media::kStatusOk;
}

void VideoDataOutput::set_always_discards_late_video_frames(bool discard) {
  discards_late_.store(discard, std::memory_order_relaxed);
}

void VideoDataOutput::set_sample_buffer_delegate(SampleBufferDelegate* delegate,
                                                 dispatch::Queue* queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
  queue_ = core::Ref<dispatch::Queue>::retain(queue);
}

VideoDataOutput::Delivery VideoDataOutput::deliver(media::SampleBuffer* sample,
                                                   const Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delegate_ == nullptr || !queue_) return Delivery::kNoDelegate;
  if (discards_late_.load(std::memory_order_relaxed) &&
      in_flight_.load(std::memory_order_acquire) > 0) {
    return Delivery::kDroppedLate;
  }
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  queue_->async([self = core::Ref<VideoDataOutput>::retain(this), delegate = delegate_,
                 sample = core::Ref<media::SampleBuffer>::retain(sample), connection] {
    delegate->captureOutput(self.get(), sample.get(), connection);
    self->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  });
  return Delivery::kDelivered;
}

void VideoDataOutput::drain() {
  core::Ref<dispatch::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
  }
  if (queue) queue->sync([] {});  // a serial queue: everything submitted before has run
}

void VideoDataOutput::describe(const core::Object*, std::string* out) {
  *out = "video data output (BGRA)";
}

}  // namespace kavren::capture
