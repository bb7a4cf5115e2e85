// KRCapture: receives the camera's frames on the capture queue and publishes each into the shared
// frame memory.
#pragma once

#include <cstdint>

#include "kavren/capture/session.h"

class KRCapture final : public kavren::capture::SampleBufferDelegate {
 public:
  // Publishes the sample's BGRA image with shm_put_frame; only a published frame is counted and
  // its count stored in the region's `frames`. A sample without an image, a frame that does not
  // fit the region, or no region at all is skipped.
  void captureOutput(kavren::capture::VideoDataOutput* output, kavren::media::SampleBuffer* sample,
                     const kavren::capture::Connection& connection) override;

  // Frames published so far; touched only on the capture queue (read it after the queue drained).
  uint32_t frames() const { return frames_; }

 private:
  uint32_t frames_ = 0;
};
