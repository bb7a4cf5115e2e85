// The feed command's polling loop, one pass at a time on the main thread. While searching, a pass
// runs about every 20 ms and looks for the virtual camera at most once a second; while connected,
// a pass asks the device for its name every 2 s, takes a new frame without pausing or pauses 2 ms
// when there is none. A camera that takes no frame for 2 s while frames come (the queue stays full)
// is reported as gone (state 1) until it takes one again; the camera service makes its way to the
// camera anew meanwhile. Every pass renews the heartbeat when 0.25 s have gone by. All of this is
// scheduled on the monotonic host clock, so a wall clock stepped back by a time sync stalls none
// of it; the heartbeat's value stays wall-clock time. Clocks and pauses are the platform layer's,
// so a test moves them by hand.
#pragma once

#include <cstdint>
#include <optional>

#include "feed_connection.h"
#include "feed_frames.h"

class FeedLoop {
 public:
  // Starts reading at the counter as it stands: frames published before are not sent.
  FeedLoop();

  // One pass. False when the loop ends: a stop request seen at its start (nothing else is done) or
  // the parent gone at its end.
  bool pass();
  // Ending: stops a running stream and lets go of the queue and the pool. The region's state and
  // message keep their last values.
  void end();

  bool connected() const { return connection_.running; }
  uint32_t sent() const { return sent_; }
  uint32_t dropped() const { return dropped_; }
  const kavren::media::PixelBufferPool* pool() const { return frames_.pool(); }

 private:
  void connected_pass(uint64_t now);
  void disconnected_pass(uint64_t now);
  void attempt(uint64_t now);
  void went_away();
  void take_frame(uint64_t now);
  void report_taken(uint64_t now);
  void report_not_taken(uint64_t now);

  FeedConnection connection_;
  FeedFrames frames_;
  uint64_t last_seq_;
  uint32_t sent_ = 0;     // accepted by the queue, over the whole command
  uint32_t dropped_ = 0;  // refused by a full queue, over the whole command
  // Host clock nanoseconds; 0 is due at once.
  uint64_t next_heartbeat_ = 0;
  uint64_t next_liveness_ = 0;
  uint64_t next_attempt_ = 0;
  uint64_t last_taken_ = 0;  // when the queue last took a frame, or the connection was made
  bool not_taken_ = false;   // reported as gone while connected: the queue takes nothing
  std::optional<uint64_t> last_statistics_;  // none until the first line
};
