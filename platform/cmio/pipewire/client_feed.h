// Internal: what a client enqueues on a sink stream's buffer queue, carried to the sink node by an
// output stream of this process. The stream drives its own graph: each frame triggers one cycle,
// so a frame leaves as soon as it is enqueued. Its format is BGRA at the largest size, and each
// buffer's crop metadata gives the size of the frame in it: frames change size from one to the
// next on the same link. A buffer the sink gives back (seen when the stream dequeues it again) is
// a consumed frame: the queue-altered callback fires with that frame.
// While the stream runs, the pool the caller fills frames in lends it the link's own buffers: a
// frame written into one is queued as it is, and only a frame in other memory is copied into a
// free buffer. A lent buffer the caller lets go of unsent comes back through a returns list.
// A stream that stops streaming has lost its link (the session manager that made it went, or the
// link was taken away): it is made anew at once, since a session manager that starts again does
// not always link a running stream again, and one it links again does not get back the buffers
// that were on their way when the link went. A frame that has waited 3 s to leave, or 3 s of
// frames that found no free buffer to be written in, with no buffer back nor the stream started
// meanwhile, means the stream is stuck in another way (never linked, or its graph never runs): it
// is made anew too. The session manager links the new stream, and the frames go on it.
// Runs on the connection's loop thread, under its lock; the stream's own events only wake the loop,
// so that the stream is never replaced from inside one of them.
#pragma once

#include <pipewire/pipewire.h>

#include <vector>

#include "client_service.h"
#include "format_pods.h"
#include "kavren/media/pixel_buffer.h"
#include "kavren/media/sample_buffer.h"
#include "link_buffer_loans.h"

namespace kavren::cmio::pipewire {

// Frames the queue holds before the caller's next enqueue finds it full.
inline constexpr int32_t kSinkQueueCapacity = 2;

class Feed {
 public:
  Feed(ClientService& service, const StreamNode& target);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // A new queue for the caller; frames of an earlier one are no longer taken.
  core::Ref<media::SimpleQueue> make_queue(StreamQueueAlteredProc altered, void* ref_con);
  // From now on frames go to the sink node: the first one brings an output stream that the session
  // manager links to it. kStatusFailed without a connection to the server.
  Status start();
  // Takes the output stream away; frames still queued stay in the queue.
  void stop();
  // Moves the next frame towards the sink when it can go (from the loop, never from a stream event).
  void pump();
  bool started() const { return started_; }
  // A free buffer of the link for a width x height frame (any thread, under the loop's lock).
  media::PixelBufferLender::Loan lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out);

 private:
  void connect();
  void disconnect();
  // The frame in hand, or the frames wanting a buffer, have waited too long: a new stream.
  bool stuck() const;
  void arm_stuck_check();
  void alive();
  void remake();
  void reclaim();
  bool take_pending();
  void take_returns();
  bool fits(pw_buffer* buffer, int32_t width, int32_t height) const;
  bool copy_into(pw_buffer* buffer);
  void queue_pending(pw_buffer* buffer);
  // Every buffer is with the sink: empty cycles until one comes back.
  void ask_for_buffers();
  void trigger();
  void release_buffer(pw_buffer* buffer, bool consumed);

  void on_state_changed(pw_stream_state state);
  void on_param_changed(uint32_t id, const spa_pod* param);
  void on_add_buffer(pw_buffer* buffer);
  void on_remove_buffer(pw_buffer* buffer);
  void on_trigger_done();
  // An empty cycle a little later, to get back buffers the sink has let go of meanwhile.
  void schedule_poll();
  void on_poll();

  ClientService& service_;
  const ObjectID stream_id_;
  const uint64_t target_serial_;
  core::Ref<media::SimpleQueue> queue_;
  StreamQueueAlteredProc altered_ = nullptr;
  void* ref_con_ = nullptr;

  bool started_ = false;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool streaming_ = false;
  bool in_cycle_ = false;   // a triggered cycle has not reported done yet
  bool may_poll_ = false;   // an empty cycle may be run now: a buffer came back, or the timer fired
  bool link_lost_ = false;  // it stopped streaming: made anew at the next pump
  bool poll_armed_ = false;
  bool short_ = false;      // a loan found no free buffer: frames wait (dropped) for one to come back
  spa_source* poll_timer_ = nullptr;
  spa_source* stuck_timer_ = nullptr;
  uint64_t waiting_since_ns_ = 0;  // host clock: the frame in hand taken, the stream made, started, or a buffer back
  VideoSize negotiated_{0, 0};
  core::Ref<media::SampleBuffer> pending_;  // taken from the queue, waiting for its stream or a buffer
  LinkBufferLoans loans_;
  std::vector<pw_buffer*> free_;

  friend struct FeedCallbacks;
};

}  // namespace kavren::cmio::pipewire
