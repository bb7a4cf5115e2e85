// The bench's viewer of "KAVREN Camera": a stream on the camera's source node, opened again
// whenever the node comes back. It reads each picture's publish stamp, so it tells when the first
// picture published after a given moment arrived: the camera delivers again.
#pragma once

#include <atomic>
#include <cstdint>

#include "live_client.h"

namespace kavren::bench {

class CameraProbe : public NodeFollower {
 public:
  bool matches(const kavren::pipewire::Properties& props) const override;
  pw_stream* open(pw_core* core, const char* serial) override;

  // From now on, watch for a picture published at `ns` (CLOCK_MONOTONIC) or later.
  void mark(uint64_t ns);
  // When the first such picture arrived, or 0 while none has.
  uint64_t first_after_mark() const { return first_after_mark_.load(); }
  // Pictures with a stamp received so far.
  uint64_t frames() const { return frames_.load(); }

 private:
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_process(void* data);

  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  int width_ = 0, height_ = 0;
  std::atomic<uint64_t> mark_{UINT64_MAX}, first_after_mark_{0}, frames_{0};
};

}  // namespace kavren::bench
