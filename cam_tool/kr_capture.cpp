/*
 * Turns each camera callback into at most one locked, published and counted frame.
 */
#include "kr_capture.h"

#include "shm.h"

using namespace kavren;

void KRCapture::captureOutput(capture::VideoDataOutput*, media::SampleBuffer* sample,
                              const capture::Connection&) {
  media::PixelBuffer* image = sample != nullptr ? sample->image_buffer() : nullptr;
  if (image == nullptr || g_shm == nullptr) return;
  // Returning here skips the unlock, which must only pair with a successful lock.
  if (image->lock(media::kLockReadOnly) != media::kStatusOk) return;
  if (shm_put_frame(image->base_address(), image->width(), image->height(),
                    image->bytes_per_row())) {
    // Incremented first, so the first published frame stores 1.
    shm_set_frames(++frames_);
  }
  (void)image->unlock(media::kLockReadOnly);
}
