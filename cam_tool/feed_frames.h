// feed's frame path: a new frame of the shared frame memory is copied once into a pixel buffer of
// a pool of the frame's size (the camera service's: on PipeWire the buffers of the link to the
// camera, so this copy is the only one), wrapped in a sample buffer stamped with the host clock,
// and queued on the virtual camera's sink. The queue is never waited on: when it is full, or every
// buffer of the pool is on its way, the frame is dropped.
#pragma once

#include <cstdint>

#include "kavren/media/pixel_buffer.h"
#include "kavren/media/simple_queue.h"
#include "kavren/media/time.h"
#include "shm_layout.h"

// Duration of a fed frame: 1/fps s for a rate of 1 to 240, 1/30 s for any other value.
kavren::media::Time feed_frame_duration(int32_t fps);

class FeedFrames {
 public:
  enum class Outcome {
    kSkipped,  // no pool or pixel buffer, the frame was overwritten while copied, or no sample buffer
    kSent,     // the queue took the frame
    kDropped,  // the queue was full or refused it, or the camera has every buffer of the pool
  };

  // Sends one valid polled frame into the queue, with a duration from the host's `fps`.
  Outcome send(const kavren::shm::PolledFrame& frame, int32_t fps, kavren::media::SimpleQueue* queue);

  // The pool is kept while frames keep their size (over reconnects too) and made anew when the
  // size changes; a pool that could not be made is tried again with the next frame.
  const kavren::media::PixelBufferPool* pool() const { return pool_.get(); }
  void release_pool() { pool_ = nullptr; }

 private:
  kavren::media::PixelBufferPool* pool_for(int32_t width, int32_t height);

  kavren::core::Ref<kavren::media::PixelBufferPool> pool_;
  int32_t pool_width_ = 0;
  int32_t pool_height_ = 0;
};
