#include "feed_frames.h"

#include "kavren/cmio/hardware.h"
#include "kavren/core/number.h"
#include "kavren/media/sample_buffer.h"
#include "shm.h"

using namespace kavren;
using Outcome = FeedFrames::Outcome;

namespace {

constexpr int32_t kDefaultFps = 30;
constexpr int32_t kMaxFps = 240;

// BGRA buffers of the frame's size, backed by shareable memory (the empty IOSurface properties),
// and nothing else; where the camera service has buffers of its own for the sink, they are those.
core::Ref<media::PixelBufferPool> make_pool(int32_t width, int32_t height) {
  auto attributes = core::Dictionary::make();
  attributes->set(media::kPixelBufferPixelFormatTypeKey, core::Number::make(media::kPixelFormatBGRA).get());
  attributes->set(media::kPixelBufferWidthKey, core::Number::make(width).get());
  attributes->set(media::kPixelBufferHeightKey, core::Number::make(height).get());
  attributes->set(media::kPixelBufferIOSurfacePropertiesKey, core::Dictionary::make().get());
  return cmio::SinkPixelBufferPoolCreate(attributes.get());
}

// The one copy of the frame, row by row into the buffer's own stride; true when it is intact.
bool copy_frame_into(const shm::PolledFrame& frame, media::PixelBuffer* buffer) {
  if (buffer->lock(media::kLockReadWrite) != media::kStatusOk) return false;
  const bool intact = shm_copy_frame(frame, buffer->base_address(), buffer->bytes_per_row());
  (void)buffer->unlock(media::kLockReadWrite);
  return intact;
}

// A ready sample buffer holding the image, presented now on the host clock; none when the
// description or the sample buffer cannot be made.
core::Ref<media::SampleBuffer> wrap(media::PixelBuffer* image, int32_t fps) {
  const auto description = media::FormatDescription::make_for_image(image);
  if (!description) return nullptr;
  const media::SampleTiming timing{feed_frame_duration(fps), media::host_time_now(), media::kTimeInvalid};
  return media::SampleBuffer::make_ready(image, description.get(), timing);
}

}  // namespace

media::Time feed_frame_duration(int32_t fps) {
  return media::make_time(1, fps >= 1 && fps <= kMaxFps ? fps : kDefaultFps);
}

media::PixelBufferPool* FeedFrames::pool_for(int32_t width, int32_t height) {
  if (!pool_ || pool_width_ != width || pool_height_ != height) {
    pool_ = make_pool(width, height);
    pool_width_ = width;  // recorded also when making it failed
    pool_height_ = height;
  }
  return pool_.get();
}

Outcome FeedFrames::send(const shm::PolledFrame& frame, int32_t fps, media::SimpleQueue* queue) {
  media::PixelBufferPool* pool = pool_for(frame.width, frame.height);
  if (pool == nullptr) return Outcome::kSkipped;
  core::Ref<media::PixelBuffer> buffer;
  const media::Status created = pool->create_buffer(&buffer);
  // Every buffer of the camera's is on its way or with it: the newest frame is the one dropped.
  if (created == media::kStatusWouldExceedAllocationThreshold) return Outcome::kDropped;
  if (created != media::kStatusOk || !buffer) return Outcome::kSkipped;
  if (!copy_frame_into(frame, buffer.get())) return Outcome::kSkipped;
  auto sample = wrap(buffer.get(), fps);  // holds its own reference to the buffer
  if (!sample) return Outcome::kSkipped;
  // A snapshot: the consumer may take a buffer meanwhile, never add one.
  if (queue->count() >= queue->capacity()) return Outcome::kDropped;
  return queue->enqueue(sample) == media::kStatusOk ? Outcome::kSent : Outcome::kDropped;
}
