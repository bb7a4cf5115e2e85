// Capture sessions and the video data output (the AVCaptureSession and AVCaptureVideoDataOutput
// stand-ins). A session joins one device input to one video data output; while it runs, the
// device's back end hands frames to the output, which passes each to its delegate on the
// delegate's serial queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kavren/capture/device.h"
#include "kavren/core/collections.h"
#include "kavren/dispatch/queue.h"
#include "kavren/media/status.h"

namespace kavren::capture {

using media::Status;
inline constexpr Status kStatusRefused = -200;      // the session cannot take this input or output
inline constexpr Status kStatusConfiguring = -201;  // start_running between begin and commit

// Which device a frame came from.
struct Connection {
  Device* device;
};

// Receives frames (AVCaptureVideoDataOutputSampleBufferDelegate). Called on the delegate queue.
class SampleBufferDelegate {
 public:
  virtual void captureOutput(VideoDataOutput* output, media::SampleBuffer* sample,
                             const Connection& connection) = 0;

 protected:
  ~SampleBufferDelegate() = default;
};

class VideoDataOutput final : public core::Counted<VideoDataOutput, core::fourcc("cvdo")> {
 public:
  static core::Ref<VideoDataOutput> make();

  // Settings with media::kPixelBufferPixelFormatTypeKey; frames come as 32-bit BGRA, the only
  // format offered, so any other format is refused with media::kStatusInvalidPixelFormat.
  Status set_video_settings(const core::Dictionary* settings);
  // When set, a frame that arrives while the delegate still works on the previous one is dropped
  // instead of queued.
  void set_always_discards_late_video_frames(bool discard);
  // The delegate is not owned; the queue is kept. Frames are handed over only with both set.
  void set_sample_buffer_delegate(SampleBufferDelegate* delegate, dispatch::Queue* queue);

  // Back end side. kDroppedLate and kNoDelegate leave the sample untouched.
  enum class Delivery { kDelivered, kDroppedLate, kNoDelegate };
  Delivery deliver(media::SampleBuffer* sample, const Connection& connection);
  // Waits until every delivered frame has been handed to the delegate and returned.
  void drain();

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<VideoDataOutput, core::fourcc("cvdo")>;
  VideoDataOutput() = default;
  ~VideoDataOutput() = default;

  friend class Session;
  std::mutex mutex_;  // guards the delegate and queue against a back end delivering meanwhile
  std::atomic<bool> in_session_{false};  // added to a session, which it serves alone until it goes
  SampleBufferDelegate* delegate_ = nullptr;
  core::Ref<dispatch::Queue> queue_;
  std::atomic<bool> discards_late_{false};
  std::atomic<int> in_flight_{0};
};

class Session final : public core::Counted<Session, core::fourcc("cses")> {
 public:
  static core::Ref<Session> make();

  void begin_configuration();
  void commit_configuration();

  // One input and one output per session. The input is refused while its device is busy, the
  // output when the device's back end cannot feed one or the output serves another session.
  bool can_add_input(DeviceInput* input) const;
  Status add_input(DeviceInput* input);
  bool can_add_output(VideoDataOutput* output) const;
  Status add_output(VideoDataOutput* output);

  // Starts the frames (needs an input and an output, outside a configuration).
  Status start_running();
  // Stops the frames; when it returns no frame is on its way to the delegate any more.
  void stop_running();
  bool is_running() const;

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Session, core::fourcc("cses")>;
  Session() = default;
  ~Session();

  mutable std::mutex mutex_;
  int configuring_ = 0;
  bool running_ = false;
  core::Ref<DeviceInput> input_;
  core::Ref<VideoDataOutput> output_;
};

}  // namespace kavren::capture
